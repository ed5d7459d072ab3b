// The build's path guard (cmake/path_guard.h, put before every source
// outside the platform layer): what it lets be joined to a path, and what it
// refuses at compile time.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv {
namespace {
namespace fs = std::filesystem;

template <class Text>
concept Joins = requires(const fs::path& path, Text&& text) {
  path / static_cast<Text&&>(text);
};
template <class Text>
concept Appends = requires(fs::path& path, Text&& text) {
  path /= static_cast<Text&&>(text);
};
template <class Text>
concept Concatenates = requires(fs::path& path, Text&& text) {
  path += static_cast<Text&&>(text);
};

// Whether the text may meet a path in each of the three ways.
struct Expected {
  bool joins;
  bool appends;
  bool concatenates;
};

template <class Text>
void expect_verdicts(const char* name, Expected expected) {
  SCOPED_TRACE(name);
  EXPECT_EQ(Joins<Text>, expected.joins);
  EXPECT_EQ(Appends<Text>, expected.appends);
  EXPECT_EQ(Concatenates<Text>, expected.concatenates);
}

// Catches: a narrow string (whose bytes Windows would read in its code page,
// not as UTF-8) that the guard lets meet a path by `/`, `/=` or `+=`, in any
// of its value categories; and a guard so broad that literals, characters
// and paths can no longer be joined.
TEST(PathGuard, RefusesNarrowStringsAndTakesLiteralsAndPaths) {
  expect_verdicts<std::string>("std::string", {false, false, false});
  expect_verdicts<std::string&>("std::string&", {false, false, false});
  expect_verdicts<const std::string&>("const std::string&", {false, false, false});
  expect_verdicts<std::string_view>("std::string_view", {false, false, false});
  expect_verdicts<const std::string_view&>("const std::string_view&", {false, false, false});
  expect_verdicts<const char(&)[5]>("a literal", {true, true, true});
  expect_verdicts<fs::path>("fs::path", {true, true, true});
  expect_verdicts<const fs::path&>("const fs::path&", {true, true, true});
  EXPECT_TRUE(Concatenates<char>) << "a single character";
}

}  // namespace
}  // namespace kiv
