#include "platform/crypto.h"

#include <errno.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <system_error>

#include "base/error.h"

namespace kiv::platform {

void fill_random(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::getrandom(data, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_fatal("Failed to read random bytes", std::error_code(errno, std::generic_category()));
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
}

Mac hmac_sha256(std::string_view key, std::string_view message) {
  Mac mac{};
  unsigned int length = 0;
  const unsigned char* done = ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), mac.data(), &length);
  // Only an allocation failure inside the library makes it fail.
  if (done == nullptr || length != mac.size()) {
    fail_fatal("Failed to compute a message authentication code", "HMAC failed");
  }
  return mac;
}

}  // namespace kiv::platform
