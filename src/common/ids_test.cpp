#include "common/ids.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace kiv {
namespace {

TEST(MurlId, AcceptsSinglePathComponents) {
  for (const char* id : {"a", "mid-iter-123-456", "agent.psyche", "é-ü", "a b"}) {
    EXPECT_TRUE(is_valid_murl_id(id)) << id;
  }
}

TEST(MurlId, RefusesWhatIsNotOneSafeComponent) {
  using namespace std::string_literals;
  for (const std::string& id : {""s, "."s, ".."s, "a/b"s, "/abs"s, "a\\b"s, "a\0b"s, "line\nfeed"s,
                                "cr\r"s, "tab\t"s, "del\x7f"s, "bad\xff"s, "\xc3\x28"s}) {
    EXPECT_FALSE(is_valid_murl_id(id)) << id;
    EXPECT_FALSE(murl_id_problem(id).empty());
  }
}

// Catches: an id accepted here that Windows cannot name as one file of its
// own, or a near miss of a device name refused.
TEST(MurlId, PortabilityFollowsWindowsFileNames) {
  for (const char* id : {"a<b",  "a>b",      "a:b",  "a\"b", "a|b",      "a?b",         "a*b",
                         "a.",   "a ",       "CON",  "con",  "Prn.txt",  "AUX.tar.gz",  "nul",
                         "COM1", "com9.log", "LPT1", "lpt5", "con .txt", "COM\xc2\xb9", "..."}) {
    EXPECT_FALSE(murl_id_portability_problem(id).empty()) << id;
    EXPECT_FALSE(is_valid_murl_id(id)) << id;
  }
  for (const char* id :
       {"console", "COM10", "COM0", "LPT", "a.con", "nul-x", "xcon", ".a", "a.b", " a", "a b"}) {
    EXPECT_EQ(murl_id_portability_problem(id), "") << id;
    EXPECT_TRUE(is_valid_murl_id(id)) << id;
  }
}

// Catches: an id whose files cannot be named accepted, or a limit counted
// in characters rather than in the bytes that a file name holds.
TEST(MurlId, LengthIsBoundByTheLongestFileName) {
  EXPECT_TRUE(is_valid_murl_id(std::string(kMaxMurlIdBytes, 'a')));
  EXPECT_FALSE(is_valid_murl_id(std::string(kMaxMurlIdBytes + 1, 'a')));
  std::string accented;
  while (accented.size() <= kMaxMurlIdBytes) accented += "\xc3\xa9";  // é: two bytes
  EXPECT_GT(accented.size(), kMaxMurlIdBytes);
  EXPECT_FALSE(is_valid_murl_id(accented));
  EXPECT_NE(murl_id_problem(accented).find("bytes long"), std::string::npos);
}

TEST(Utf8, ValidationFollowsTheStandard) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},           // é
      {"\xf0\x9f\x98\x80", true},   // emoji
      {"\xc3\x28", false},          // bad continuation
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << bytes;
  EXPECT_EQ(find_invalid_utf8("ab\xff"), 2u);
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace kiv
