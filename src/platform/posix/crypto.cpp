#include "platform/crypto.h"

#include <errno.h>
#include <sodium/crypto_auth_hmacsha256.h>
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

// libsodium's HMAC-SHA-256 needs no sodium_init() (its SHA-256 has no
// processor-specific variants to pick) and keeps no state between calls, so
// a short-lived sender pays for the one code it computes and nothing more.
// The multi-part form takes a key of any length, as HMAC does: a key longer
// than the block is hashed first.
Mac hmac_sha256(std::string_view key, std::string_view message) {
  static_assert(crypto_auth_hmacsha256_BYTES == std::tuple_size_v<Mac>);
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                              key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size());
  Mac mac{};
  crypto_auth_hmacsha256_final(&state, mac.data());
  return mac;
}

}  // namespace kiv::platform
