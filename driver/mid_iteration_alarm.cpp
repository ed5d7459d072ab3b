// The listener's regression checks. Both are registered as disabled, so a
// plain run lists them as ignored and runs neither; `--include-ignored` runs
// every check, `--ignored` only the disabled ones. Either goes with a name
// filter (`--gtest_filter`): only checks that match it run or are listed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "checks.h"
#include "common/exit_codes.h"
#include "platform/program.h"

namespace {

using kiv::checks::mid_iteration_check;
using kiv::checks::startup_scan_check;

TEST(DISABLED_listener_alarm, startup_scan_still_fires_within_5s) {
  if (const auto failure = startup_scan_check()) FAIL() << *failure;
}

TEST(DISABLED_listener_alarm, mid_iteration_alarm_fires_within_5s) {
  if (const auto failure = mid_iteration_check()) FAIL() << *failure;
}

constexpr auto kListenerEndLimit = std::chrono::seconds(5);

bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?") return true;
  }
  return false;
}

bool is_disabled(const ::testing::TestInfo& info) {
  return std::string_view(info.test_suite_name()).starts_with("DISABLED_") ||
         std::string_view(info.name()).starts_with("DISABLED_");
}

// The name filter narrowed to the disabled checks: every check that is not
// disabled joins the filter's negative patterns, so that the user's own
// patterns still choose among the disabled ones.
std::string only_disabled(const std::string& filter) {
  std::string excluded;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& info = *suite.GetTestInfo(j);
      if (is_disabled(info)) continue;
      if (!excluded.empty()) excluded += ':';
      excluded += std::string(info.test_suite_name()) + "." + info.name();
    }
  }
  if (excluded.empty()) return filter;
  const char* joint = filter.find('-') == std::string::npos ? "-" : ":";
  return (filter.empty() ? std::string(1, '*') : filter) + joint + excluded;
}

// Names each check that the run leaves out because it is ignored (and that
// the name filter chose), as a plain run is to list them.
class IgnoredCheckLister : public ::testing::EmptyTestEventListener {
  void OnTestIterationStart(const ::testing::UnitTest& unit, int /*iteration*/) override {
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const ::testing::TestInfo& info = *suite.GetTestInfo(j);
        if (is_disabled(info) && info.is_reportable() && !info.should_run()) {
          std::printf("[ IGNORED  ] %s\n", info.name());
        }
      }
    }
    std::fflush(stdout);
  }
};

}  // namespace

int main(int raw_argc, char** raw_argv) {
  kiv::platform::ProgramArguments args = kiv::platform::enter_program(raw_argc, raw_argv);
  int argc = args.argc();
  char** argv = args.argv();
  const bool help = asks_for_help(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (help) {
    std::printf(
        "\nThe listener's regression checks are registered as disabled (ignored):\n"
        "  --include-ignored\n      Run every check, the ignored ones included.\n"
        "  --ignored\n      Run only the ignored checks.\n"
        "Both combine with --gtest_filter.\n");
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--include-ignored") == 0) {
      GTEST_FLAG_SET(also_run_disabled_tests, true);
    } else if (std::strcmp(argv[i], "--ignored") == 0) {
      GTEST_FLAG_SET(also_run_disabled_tests, true);
      GTEST_FLAG_SET(filter, only_disabled(GTEST_FLAG_GET(filter)));
    } else {
      std::fprintf(stderr, "mid_iteration_alarm: unknown option %s (see --help)\n", argv[i]);
      return kiv::kExitUsage;
    }
  }
  ::testing::UnitTest::GetInstance()->listeners().Append(new IgnoredCheckLister);
  const int verdict = RUN_ALL_TESTS();
  // Each finished check's listener ends at its next pass once its perch is
  // gone; let them all end before the process does.
  if (!kiv::checks::wait_for_listener_threads(kListenerEndLimit)) {
    std::fprintf(stderr, "mid_iteration_alarm: %d listener thread(s) still running after %llds\n",
                 kiv::checks::running_listener_threads(),
                 static_cast<long long>(kListenerEndLimit.count()));
    return 1;
  }
  return verdict;
}
