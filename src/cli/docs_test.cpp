#include "cli/docs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kiv {
namespace {

// Catches: a mistyped command left without a suggestion, a far word given
// one, or one of two equally near names picked at random.
TEST(CloseMatch, OffersTheOneNearName) {
  const std::vector<std::string> names = {"poll", "send", "alarm", "alarms", "cancel",
                                          "list", "stop", "peek",  "help"};
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"sned", "send"},      // two letters swapped
      {"snd", "send"},       // one dropped
      {"sendd", "send"},     // one added
      {"cancle", "cancel"},  // swapped, in a longer word
      {"alrams", "alarms"},  // swapped, nearer to alarms than to alarm
      {"canc", "cancel"},    // the only name that begins so
      {"frobnicate", std::nullopt},
      {"xy", std::nullopt},
      {"pol", "poll"},
      {"stpo", "stop"},
      {"pek", "peek"},
  };
  for (const auto& [word, expected] : cases) {
    EXPECT_EQ(close_match(word, names), expected) << word;
  }
  // Equally near to two names: no guess.
  EXPECT_EQ(close_match("lest", {"list", "last"}), std::nullopt);
}

}  // namespace
}  // namespace kiv
