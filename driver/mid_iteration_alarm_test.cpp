// The check executable as its users run it: a real child process whose
// standard output is the harness's report. Its check roots go to a
// temporary directory of the test.

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "common/test_support.h"
#include "murl/murl_child_test_support.h"
#include "platform/command.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRunLimit = 60s;
constexpr const char* kStartup = "startup_scan_still_fires_within_5s";
constexpr const char* kMid = "mid_iteration_alarm_fires_within_5s";
// The fixed messages of the two checks.
constexpr const char* kStartupMessage =
    "startup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)";
constexpr const char* kMidMessage =
    "mid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)";

struct Report {
  std::optional<int> exit_code;
  std::string out;
  std::vector<std::string> ran;     // checks started, in order
  std::vector<std::string> listed;  // checks named as ignored
};

Report report_of(const platform::CommandOutput& output) {
  Report report{output.exit_code, output.output, {}, {}};
  static const std::regex ran(R"(\[ RUN      \] DISABLED_listener_alarm\.(\w+))");
  static const std::regex listed(R"(\[ IGNORED  \] (\w+))");
  for (const auto& line : testing::lines_of(output.output)) {
    std::smatch m;
    if (std::regex_match(line, m, ran)) report.ran.push_back(m[1]);
    if (std::regex_match(line, m, listed)) report.listed.push_back(m[1]);
  }
  return report;
}

class CheckProgramTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

  Report run(const std::vector<std::string>& args) {
    auto output = platform::run_command(testing::built_program("mid_iteration_alarm").string(),
                                        args, kRunLimit);
    if (!output) throw std::runtime_error("could not run the check program");
    return report_of(*output);
  }

  // The program unable to give any file a byte (the signal that would end
  // it is ignored): its listeners cannot write their records or stores,
  // and no alarm is ever fired.
  Report run_unable_to_write(const std::vector<std::string>& args) {
    std::vector<std::string> sh_args = {"-c", "trap '' XFSZ; ulimit -f 0 && exec \"$0\" \"$@\"",
                                        testing::built_program("mid_iteration_alarm").string()};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    auto output = platform::run_command("sh", sh_args, kRunLimit);
    if (!output) throw std::runtime_error("could not run the check program");
    return report_of(*output);
  }
};

TEST_F(CheckProgramTest, PlainRunListsBothChecksAsIgnoredAndRunsNeither) {
  const Report report = run({});
  EXPECT_EQ(report.exit_code, 0) << report.out;
  EXPECT_EQ(report.listed, (std::vector<std::string>{kStartup, kMid})) << report.out;
  EXPECT_TRUE(report.ran.empty()) << report.out;
  // Nothing ran, so no check root was made.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(CheckProgramTest, NameFilterChoosesAmongTheIgnoredChecks) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ran;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {{"--gtest_filter=*startup*"}, {}, {kStartup}},
      {{"--gtest_filter=*startup*", "--ignored"}, {kStartup}, {}},
      {{"--ignored", "--gtest_filter=*startup*"}, {kStartup}, {}},
      {{"--include-ignored", "--gtest_filter=-*mid_iteration*"}, {kStartup}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Report report = run(c.args);
    EXPECT_EQ(report.exit_code, 0) << report.out;
    EXPECT_EQ(report.ran, c.ran) << report.out;
    EXPECT_EQ(report.listed, c.listed) << report.out;
  }
}

TEST_F(CheckProgramTest, UnknownOptionIsAUsageError) { EXPECT_EQ(run({"--ignore"}).exit_code, 64); }

TEST_F(CheckProgramTest, ChecksThatSeeNoFiringFailWithTheirFixedMessages) {
  if (!testing::kIsPosix) {
    GTEST_SKIP() << "needs a POSIX shell's file-size limit to keep the listeners from firing";
  }
  // Both at once, one program each, so the two waits of 5 s overlap.
  auto startup = std::async(std::launch::async, [&] {
    return run_unable_to_write({"--ignored", "--gtest_filter=*startup*"});
  });
  const Report mid = run_unable_to_write({"--ignored", "--gtest_filter=*mid_iteration*"});
  const Report start = startup.get();
  EXPECT_EQ(start.ran, std::vector<std::string>{kStartup});
  EXPECT_EQ(mid.ran, std::vector<std::string>{kMid});
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(mid.exit_code, 1);
  EXPECT_NE(start.out.find(std::string("\n") + kStartupMessage + "\n"), std::string::npos)
      << start.out;
  EXPECT_NE(start.out.find(std::string("[  FAILED  ] DISABLED_listener_alarm.") + kStartup),
            std::string::npos);
  EXPECT_NE(mid.out.find(std::string("\n") + kMidMessage + "\n"), std::string::npos) << mid.out;
  EXPECT_NE(mid.out.find(std::string("[  FAILED  ] DISABLED_listener_alarm.") + kMid),
            std::string::npos);
}

}  // namespace
}  // namespace kiv
