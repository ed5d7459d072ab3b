/*
 * Checks launch planning and its helpers against literal results, without starting a process.
 * Made-up handles are enough because the planner only compares them with null and the invalid
 * value, then copies them. The environment and retry tests use the same combined flag values, so a
 * change to the creation flags touches several expectations.
 */
#include "platform/win32/launch_plan.h"

#include <gtest/gtest.h>

namespace kiv::platform::win32 {
namespace {

// Stand-ins for real handles: planning only looks at them.
HANDLE fake(std::uintptr_t n) { return reinterpret_cast<HANDLE>(n); }

TEST(LaunchPlan, SizesFlagsAndHandleListFollowTheUsableHandles) {
  // These are the 64-bit sizes; a 32-bit build stops here instead of failing the comparisons
  // below.
  static_assert(sizeof(STARTUPINFOEXW) == 112 && sizeof(STARTUPINFOW) == 104);
  const struct {
    const char* what;
    std::array<HANDLE, 3> handles;
    std::vector<HANDLE> inherited;
  } cases[] = {
      {"all usable", {fake(4), fake(8), fake(12)}, {fake(4), fake(8), fake(12)}},
      {"detached: none usable", {nullptr, INVALID_HANDLE_VALUE, nullptr}, {}},
      {"input gone", {nullptr, fake(8), fake(12)}, {fake(8), fake(12)}},
      {"only error", {INVALID_HANDLE_VALUE, nullptr, fake(12)}, {fake(12)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LaunchPlan plan = plan_launch(c.handles, L"C:\\kiv\\murl.exe", {}, std::nullopt);
    EXPECT_EQ(plan.inherited, c.inherited);
    const bool listed = !c.inherited.empty();
    EXPECT_EQ(plan.use_handle_list, listed);
    EXPECT_EQ(plan.startup_size, listed ? 112u : 104u);
    EXPECT_EQ(plan.startup_flags, 0x100u);
    // 0x01000000 is the break-away flag, present in both cases; 0x00080000 announces the extended
    // start-up structure and comes only with a handle list.
    EXPECT_EQ(plan.creation_flags, listed ? 0x01080000u : 0x01000000u);
    for (std::size_t i = 0; i < 3; ++i) {
      // Slots keep their position while the inherited list closes up: with input gone, slot 0 is
      // null but the list starts with handle 8.
      EXPECT_EQ(plan.std_handles[i], usable_handle(c.handles[i]) ? c.handles[i] : nullptr);
    }
  }
}

TEST(LaunchPlan, EnvironmentBlockOnlyForAListAndThenUnicode) {
  const std::array<HANDLE, 3> handles{fake(4), fake(8), fake(12)};
  const LaunchPlan inherit = plan_launch(handles, L"a.exe", {}, std::nullopt);
  EXPECT_FALSE(inherit.environment.has_value());
  EXPECT_EQ(inherit.creation_flags & CREATE_UNICODE_ENVIRONMENT, 0u);

  // The names are deliberately unsorted, as the block must keep the given order. The other pairs
  // cover an equals sign inside a value, an empty value and non-ASCII text.
  const std::vector<EnvVar> env{
      {"B", "2"}, {"A", "x=y"}, {"EMPTY", ""}, {"Jos\xC3\xA9", "\xE6\x9D\xB1"}};
  const LaunchPlan listed = plan_launch(handles, L"a.exe", {}, env);
  ASSERT_TRUE(listed.environment.has_value());
  // The length is explicit because the text holds NULs, at the first of which the constructor
  // would otherwise stop: 4 + 6 + 7 + 7 characters for the pairs, plus the closing NUL, make 25.
  EXPECT_EQ(*listed.environment, std::wstring(L"B=2\0A=x=y\0EMPTY=\0Jos\u00e9=\u6771\0\0", 25));
  EXPECT_EQ(listed.creation_flags, 0x01080400u);
}

TEST(LaunchPlan, RetryDropsOnlyTheBreakAway) {
  EXPECT_EQ(retry_flags(0x01080400u), 0x00080400u);
  EXPECT_EQ(retry_flags(0x01000000u), 0u);
}

// Plain words give exactly the line of quoted words; anything else is
// escaped so that the child reads back what was passed.
TEST(LaunchPlan, CommandLineQuotesEveryWordAndEscapesByTheRuntimeRules) {
  EXPECT_EQ(command_line(L"C:\\Program Files\\kiv\\murl.exe", {"poll", "abc", "--live"}),
            L"\"C:\\Program Files\\kiv\\murl.exe\" \"poll\" \"abc\" \"--live\"");
  EXPECT_EQ(command_line(L"murl.exe", {}), L"\"murl.exe\"");
  const struct {
    const wchar_t* argument;
    const wchar_t* quoted;
  } cases[] = {
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"dir\\", L"\"dir\\\\\""},
      {L"a\\\\b", L"\"a\\\\b\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.argument), c.quoted) << c.quoted;
}

TEST(LaunchPlan, ExitCodesAreSigned32BitAndStillActiveIsMinusOne) {
  EXPECT_EQ(exit_code_value(0), 0);
  EXPECT_EQ(exit_code_value(42), 42);
  EXPECT_EQ(exit_code_value(259), -1);
  // Codes from 2^31 up wrap to negative: 3221225477 - 4294967296 = -1073741819.
  EXPECT_EQ(exit_code_value(3221225477u), -1073741819);
  EXPECT_EQ(exit_code_value(2147483648u), -2147483647 - 1);
}

}  // namespace
}  // namespace kiv::platform::win32
