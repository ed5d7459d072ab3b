#include "platform/crypto.h"

#include <errno.h>
#include <nettle/hmac.h>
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

// Nettle's code needs no set-up and keeps no state between calls, so a
// short-lived sender pays for the one code it computes and nothing more.
Mac hmac_sha256(std::string_view key, std::string_view message) {
  static_assert(SHA256_DIGEST_SIZE == std::tuple_size_v<Mac>);
  hmac_sha256_ctx context;
  hmac_sha256_set_key(&context, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
  hmac_sha256_update(&context, message.size(),
                     reinterpret_cast<const std::uint8_t*>(message.data()));
  Mac mac{};
  hmac_sha256_digest(&context, mac.size(), mac.data());
  return mac;
}

}  // namespace kiv::platform
