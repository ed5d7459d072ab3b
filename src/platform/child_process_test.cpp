#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"
#include "platform/process_table.h"

namespace kiv::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::testing::built_program_options;
using kiv::testing::ScopedEnv;
using kiv::testing::slurp;
using kiv::testing::TempDir;

using Env = std::vector<std::pair<std::string, std::string>>;

// The values of the report lines of child_helper that begin with `tag`.
std::vector<std::string> report_values(const std::string& report, const std::string& tag) {
  std::vector<std::string> values;
  const std::string prefix = tag + " ";
  std::size_t start = 0;
  while (start < report.size()) {
    std::size_t end = report.find('\n', start);
    if (end == std::string::npos) end = report.size();
    const std::string line = report.substr(start, end - start);
    if (line.starts_with(prefix)) values.push_back(line.substr(prefix.size()));
    start = end + 1;
  }
  return values;
}

// The reported environment, sorted (its order is the platform's).
std::vector<std::string> report_env(const std::string& report) {
  std::vector<std::string> entries =
      kiv::testing::comparable_environment(report_values(report, "ENV"));
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Runs child_helper with `options` completed by `helper_args` and its
// report going to a file; gives the report.
std::string report_of(ChildOptions options, const std::vector<std::string>& helper_args) {
  TempDir dir;
  const fs::path report = dir.path() / "report";
  options.program = kiv::testing::built_program("child_helper");
  options.args.insert(options.args.begin(), helper_args.begin(), helper_args.end());
  options.args.insert(options.args.begin(), {"--out", report.string()});
  EXPECT_EQ(kiv::testing::run_to_end(options), 0);
  return slurp(report);
}

// Catches: arguments split at blanks, quotes or backslashes eaten, an empty
// argument dropped (the command line of a platform that has to quote).
TEST(ChildProcess, ArgumentsArriveUnchanged) {
  const std::vector<std::string> awkward = {
      "plain",          "",        "two words", "tab\there", "quote\"inside", "\"", "trailing\\",
      "slash\\\"quote", "two\\\\", "*",         "$HOME",     "%PATH%",        "a'b"};
  ChildOptions options;
  options.args = awkward;
  const std::string report = report_of(options, {});
  const std::vector<std::string> args = report_values(report, "ARG");
  ASSERT_EQ(args.size(), awkward.size() + 3) << report;
  EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.end()), awkward);
}

// Catches: an exact environment that lets the parent's variables through,
// and additions that are lost, duplicated or do not win over a variable of
// the same name.
TEST(ChildProcess, EnvironmentIsExactOrThisProcesssWithAdditions) {
  ScopedEnv inherited("KIV_CHILD_TEST_INHERITED", "from parent");
  ScopedEnv replaced("KIV_CHILD_TEST_REPLACED", "old");

  ChildOptions exact;
  exact.env = Env{{"ONE", "1"}, {"TWO", "two words"}, {"KIV_CHILD_TEST_REPLACED", "given"}};
  exact.extra_env = {{"KIV_CHILD_TEST_REPLACED", "added"}, {"THREE", ""}};
  EXPECT_EQ(report_env(report_of(exact, {})),
            (std::vector<std::string>{"KIV_CHILD_TEST_REPLACED=added", "ONE=1",
                                      "THREE=", "TWO=two words"}));

  ChildOptions empty;
  empty.env = Env{};
  EXPECT_EQ(report_env(report_of(empty, {})), std::vector<std::string>{});

  ChildOptions inheriting;
  inheriting.extra_env = {{"KIV_CHILD_TEST_REPLACED", "new"}, {"KIV_CHILD_TEST_ADDED", "x"}};
  const std::vector<std::string> env = report_env(report_of(inheriting, {}));
  const auto count = [&](const std::string& entry) {
    return std::count(env.begin(), env.end(), entry);
  };
  EXPECT_EQ(count("KIV_CHILD_TEST_INHERITED=from parent"), 1);
  EXPECT_EQ(count("KIV_CHILD_TEST_REPLACED=new"), 1);
  EXPECT_EQ(count("KIV_CHILD_TEST_REPLACED=old"), 0);
  EXPECT_EQ(count("KIV_CHILD_TEST_ADDED=x"), 1);
}

// Catches: a working directory that is not applied, standard streams that
// are not connected to the files given, or outputs appended to instead of
// replaced.
TEST(ChildProcess, WorkingDirectoryAndStandardStreamsAreTheOnesGiven) {
  TempDir dir;
  const fs::path work = dir.path() / "work dir";
  fs::create_directories(work);
  const fs::path in = dir.path() / "in";
  const fs::path out = dir.path() / "out";
  const fs::path err = dir.path() / "err";
  std::ofstream(in, std::ios::binary) << "some input";
  std::ofstream(out, std::ios::binary) << "old output that is longer than the new";
  ChildOptions options = built_program_options(
      "child_helper", {"--cwd", "--stdin", "--stderr", "to the error stream"});
  options.cwd = work;
  options.stdin_path = in;
  options.stdout_path = out;
  options.stderr_path = err;
  ASSERT_EQ(kiv::testing::run_to_end(options), 0);
  const std::string report = slurp(out);
  EXPECT_EQ(report_values(report, "CWD"), std::vector<std::string>{fs::canonical(work).string()});
  EXPECT_EQ(report_values(report, "IN"), std::vector<std::string>{"some input"});
  EXPECT_EQ(report.find("old output"), std::string::npos);
  EXPECT_EQ(slurp(err), "to the error stream");
}

// Catches: standard streams left out that are not the null device (input
// that blocks, output that goes to the test's own streams).
TEST(ChildProcess, StreamsLeftOutAreTheNullDevice) {
  ChildOptions options = built_program_options("child_helper", {"--stdin", "--fill", "10"});
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->wait_for(20s), 0);
}

// Catches: output lost past what a pipe holds, an end of the pipe that is
// never reported, or a read that waits past its limit while nothing comes.
TEST(ChildProcess, OutputPipeCarriesEverythingThenEnds) {
  TempDir dir;
  const fs::path release = dir.path() / "release";
  constexpr std::size_t kFill = 1 << 20;
  ChildOptions options = built_program_options("child_helper", {"--fill", std::to_string(kFill)});
  options.stdout_to_pipe = true;
  options.extra_env = {{"CHILD_HELPER_WAIT_FOR", release.string()}};
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error();

  std::string output;
  bool ended = false;
  // The report comes first, then the fill; the helper then waits.
  const std::string fill = "\n" + std::string(kFill, 'x');
  while (!output.ends_with(fill)) {
    auto got = child->read_output(10s);
    ASSERT_TRUE(got) << got.error();
    ASSERT_FALSE(got->ended);
    ASSERT_FALSE(got->data.empty()) << "nothing within 10 s";
    output += got->data;
  }
  const auto quiet = child->read_output(50ms);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(quiet->data, "");
  EXPECT_FALSE(quiet->ended);

  std::ofstream(release).put('x');
  while (!ended) {
    auto got = child->read_output(10s);
    ASSERT_TRUE(got) << got.error();
    output += got->data;
    ended = got->ended;
  }
  EXPECT_TRUE(output.ends_with(fill));
  EXPECT_EQ(output.find("ARG "), 0u);
  EXPECT_EQ(child->wait_for(10s), 0);
}

// Catches: exit codes that do not come through, a wait that ignores its
// limit, a kill that does not end the child, an ended process counted as
// alive while a handle to it is held, and a destroyed handle that
// leaves its child running.
TEST(ChildProcess, WaitHasALimitAndAKillEndsTheChild) {
  ChildOptions exiting = built_program_options("child_helper", {"--exit", "3"});
  EXPECT_EQ(kiv::testing::run_to_end(exiting), 3);

  TempDir dir;
  ChildOptions waiting = built_program_options("child_helper");
  waiting.extra_env = {{"CHILD_HELPER_WAIT_FOR", (dir.path() / "never").string()}};
  auto child = ChildProcess::start(waiting);
  ASSERT_TRUE(child) << child.error();
  EXPECT_NE(child->pid(), 0u);
  EXPECT_EQ(child->wait_for(50ms), std::nullopt);
  EXPECT_TRUE(is_process_alive(child->pid()));
  child->kill();
  const auto code = child->wait_for(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  // This object still holds its handle to the ended process.
  EXPECT_FALSE(is_process_alive(child->pid())) << "an ended process counts as alive";
  EXPECT_EQ(child->wait_for(0ms), code) << "the code is given again";
  child->kill();  // harmless once it has ended

  std::uint32_t pid = 0;
  {
    auto abandoned = ChildProcess::start(waiting);
    ASSERT_TRUE(abandoned) << abandoned.error();
    pid = abandoned->pid();
  }
  // Windows may show an ended process for a moment after its last handle.
  EXPECT_TRUE(kiv::testing::eventually([&] { return !is_process_alive(pid); }));
}

// Catches: a program that cannot be started reported as started.
TEST(ChildProcess, MissingProgramIsAnError) {
  TempDir dir;
  ChildOptions options;
  options.program = dir.path() / "no-such-program";
  auto child = ChildProcess::start(options);
  EXPECT_FALSE(child.has_value());

  ChildOptions bad_input = built_program_options("child_helper");
  bad_input.stdin_path = dir.path() / "no-such-input";
  EXPECT_FALSE(ChildProcess::start(bad_input).has_value());
}

// Runs orphaned_group_helper's three processes, the sleeper in the
// stopper's group ("shared") or in one of its own ("own"): whether the
// sleeper is still stopped once the starter has ended, leaving the
// stopper's group with no link to its session. None when the chain failed.
std::optional<bool> stays_stopped_when_orphaned(const std::string& mode) {
  TempDir dir;
  auto started = ChildProcess::start(
      built_program_options("orphaned_group_helper", {"starter", dir.path().string(), mode}));
  if (!started) {
    ADD_FAILURE() << started.error();
    return std::nullopt;
  }
  const auto code = started->wait_for(30s);
  EXPECT_EQ(code, 0) << mode;
  const std::string pid = slurp(dir.path() / "stopped");
  if (code != 0 || pid.empty()) return std::nullopt;
  // The kernel hangs up and continues an orphaned group before the
  // starter's end can be seen, so the state tells already.
  const std::string status = slurp(path_from_utf8("/proc/" + pid + "/status"));
  const bool stopped = status.find("\nState:\tT") != std::string::npos;
  std::ofstream(dir.path() / "done").flush();
  EXPECT_TRUE(kiv::testing::eventually(
      [&] { return !is_process_alive(static_cast<std::uint32_t>(std::stoul(pid))); }, 25s));
  return stopped;
}

// Catches: a child that a test stopped being continued (and hung up on)
// once the shell that started the test run ends: in the starter's group, the
// kernel frees every stopped process of a group left without a link to its
// session. A machine where nothing orphans such a group cannot show it.
TEST(ChildProcess, AChildInAGroupOfItsOwnStaysStoppedWhenItsStartersGroupIsOrphaned) {
  if (!kiv::testing::kIsPosix) GTEST_SKIP() << "process groups and stop signals are POSIX's";
  const auto shared = stays_stopped_when_orphaned("shared");
  ASSERT_TRUE(shared.has_value());
  if (*shared) GTEST_SKIP() << "a reaper of this session keeps the orphaned group linked";
  EXPECT_EQ(stays_stopped_when_orphaned("own"), true);
}

}  // namespace
}  // namespace kiv::platform
