#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kiv::platform {
namespace {

std::string hex(const Mac& mac) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : mac) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// Catches: another hash than SHA-256, the key and message swapped, a key
// longer than the block not hashed first (the published test vectors).
TEST(Crypto, HmacSha256MatchesThePublishedVectors) {
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(hmac_sha256(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// Catches: a source that repeats itself (a fixed seed, a buffer left
// unfilled).
TEST(Crypto, RandomBytesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::string bytes(16, '\0');
    fill_random(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
    seen.insert(bytes);
  }
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace kiv::platform
