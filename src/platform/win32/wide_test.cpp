#include "platform/win32/wide.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace kiv::platform::win32 {
namespace {

TEST(Wide, TextRoundTripsThroughUtf16) {
  for (const std::string text :
       {"", "plain", "Jos\xC3\xA9", "\xE6\x9D\xB1\xE4\xBA\xAC", "\xF0\x9F\x98\x80 smile"}) {
    EXPECT_EQ(to_utf8(to_wide(text)), text);
  }
  EXPECT_EQ(to_wide("Jos\xC3\xA9"), L"Jos\u00e9");
  EXPECT_EQ(to_wide("\xF0\x9F\x98\x80"), std::wstring(L"\xD83D\xDE00"));
}

// A lone surrogate (a name Windows allows) comes out as WTF-8, which the
// system's UTF-8 check refuses, and goes back to the same surrogate.
TEST(Wide, LoneSurrogateIsNotValidTextButRoundTrips) {
  const std::wstring lone = std::wstring(L"a") + wchar_t(0xD800) + L"b";
  const std::string bytes = to_utf8(lone);
  EXPECT_EQ(bytes,
            "a\xED\xA0\x80"
            "b");
  EXPECT_FALSE(is_valid_utf8(bytes));
  EXPECT_EQ(to_wide(bytes), lone);
  EXPECT_EQ(to_utf8_lossy(lone),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Wide, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(to_wide("a\xFF"
                    "b"),
            L"a\uFFFDb");
  EXPECT_EQ(to_wide("\xC3"), L"\uFFFD");
  EXPECT_EQ(to_wide("\xC0\xAF"), L"\uFFFD\uFFFD");  // overlong
}

}  // namespace
}  // namespace kiv::platform::win32
