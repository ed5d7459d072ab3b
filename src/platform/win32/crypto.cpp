/*
 * Fills buffers with random bytes and computes HMAC-SHA-256 tags through the system's BCrypt API.
 * Neither function returns a status: a failed call is reported through fail_fatal. They share no
 * state, as each MAC opens and closes its own algorithm provider.
 */
#include "platform/crypto.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include "base/error.h"

namespace kiv::platform {
namespace {

// NTSTATUS is signed: success and informational codes are zero or above, warnings and errors
// negative.
bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

void fill_random(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // BCrypt takes a 32-bit length, so a larger size_t goes in steps of at most 256 MiB: 600 MiB
    // takes calls of 256, 256 and 88.
    const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    if (!succeeded(::BCryptGenRandom(nullptr, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      fail_fatal("Failed to read random bytes", "BCryptGenRandom failed");
    }
    data += chunk;
    size -= chunk;
  }
}

Mac hmac_sha256(std::string_view key, std::string_view message) {
  Mac mac{};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = succeeded(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                    BCRYPT_ALG_HANDLE_HMAC_FLAG));
  ok = ok && succeeded(::BCryptCreateHash(algorithm, &hash, nullptr, 0,
                                          reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                                          static_cast<ULONG>(key.size()), 0));
  // Once a step has failed, the short-circuit skips the later ones, while the handles already
  // opened still reach the clean-up below.
  ok = ok &&
       succeeded(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                                  static_cast<ULONG>(message.size()), 0));
  ok = ok && succeeded(::BCryptFinishHash(hash, mac.data(), static_cast<ULONG>(mac.size()), 0));
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) fail_fatal("Failed to compute a message authentication code", "BCrypt HMAC failed");
  return mac;
}

}  // namespace kiv::platform
