// The Windows launch with real child processes: what the child reads back,
// its exit codes, the job that forbids break-away, a parent without
// standard handles, and the environment it is given.

#include "platform/spawn.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <sstream>

#include "common/launch.h"
#include "common/test_support.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/win32/wide.h"

namespace kiv::platform {
namespace {
namespace fs = std::filesystem;

// Wine adds these to every child's environment, even to one given a block
// of its own.
const std::set<std::string> kWineAdds = {"WINEDATADIR",    "WINEHOMEDIR", "WINECONFIGDIR",
                                         "WINEDLLDIR0",    "WINELOADER",  "WINEUSERNAME",
                                         "WINEUSERLOCALE", "SystemDrive", "SystemRoot"};

class WindowsLaunch : public ::testing::Test {
 protected:
  fs::path probe() const { return testing::built_program("launch_probe_helper"); }
  fs::path out() const { return dir_.path() / "report.txt"; }

  // The probe's report lines with `tag`, tag removed.
  std::vector<std::string> report(const std::string& tag) const {
    std::vector<std::string> values;
    std::istringstream lines(testing::slurp(out()));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(tag + " ", 0) == 0) values.push_back(line.substr(tag.size() + 1));
    }
    return values;
  }

  // Runs the probe with an environment of its own holding `extra`.
  Result<int, std::string> run_probe(const std::vector<std::string>& args,
                                     std::vector<EnvVar> extra = {}) {
    extra.insert(extra.begin(), {"LAUNCH_PROBE_OUT", path_to_utf8(out())});
    return spawn_and_wait(probe(), args, extra);
  }

  testing::TempDir dir_;
};

TEST_F(WindowsLaunch, ChildReadsTheExactCommandLine) {
  auto code = run_probe({"poll", "abc", "--live"});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(report("LINE"), std::vector<std::string>{"\"" + path_to_utf8(probe()) +
                                                     "\" \"poll\" \"abc\" \"--live\""});
}

TEST_F(WindowsLaunch, ExitCodesComeBackSigned) {
  const struct {
    const char* code;
    int expected;
  } cases[] = {{"0", 0}, {"7", 7}, {"259", -1}, {"3221225477", -1073741819}};
  for (const auto& c : cases) {
    auto code = run_probe({}, {{"LAUNCH_PROBE_EXIT", c.code}});
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, c.expected) << c.code;
  }
}

TEST_F(WindowsLaunch, ListedEnvironmentIsTheWholeOneAndAnEmptyListHandsOnOurs) {
  auto listed = run_probe({}, {{"ONLY_THIS", "x=1"}, {"Jos\xC3\xA9", "\xE6\x9D\xB1\xE4\xBA\xAC"}});
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> seen;
  for (const std::string& entry : report("ENV")) {
    if (!kWineAdds.contains(entry.substr(0, entry.find('=')))) seen.push_back(entry);
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"LAUNCH_PROBE_OUT=" + path_to_utf8(out()), "ONLY_THIS=x=1",
                                      "Jos\xC3\xA9=\xE6\x9D\xB1\xE4\xBA\xAC"}));

  const testing::ScopedEnv marker("KIV_LAUNCH_MARKER", "from the parent");
  const testing::ScopedEnv to("LAUNCH_PROBE_OUT", path_to_utf8(out()));
  auto inherited = spawn_and_wait(probe(), {}, std::nullopt);
  ASSERT_TRUE(inherited) << inherited.error();
  const auto entries = report("ENV");
  EXPECT_NE(std::find(entries.begin(), entries.end(), "KIV_LAUNCH_MARKER=from the parent"),
            entries.end());
  EXPECT_GT(entries.size(), 3u);
}

// A job that forbids break-away refuses CREATE_BREAKAWAY_FROM_JOB with
// access denied; the launch then starts the child inside the job.
TEST_F(WindowsLaunch, JobThatForbidsBreakAwayIsMetByTheRetry) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(
      ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
  ASSERT_TRUE(::AssignProcessToJobObject(job, ::GetCurrentProcess()));
  auto code = run_probe({"in", "job"}, {{"LAUNCH_PROBE_EXIT", "5"}});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 5);
  EXPECT_EQ(report("LINE").size(), 1u);
  // The job stays open: closing it would end this process with it.
}

// A detached parent has no standard handles to hand on: no handle list, and
// the child starts all the same, without standard handles of its own.
TEST_F(WindowsLaunch, DetachedParentStartsAChildWithoutStandardHandles) {
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE saved[3];
  for (int i = 0; i < 3; ++i) {
    saved[i] = ::GetStdHandle(which[i]);
    ::SetStdHandle(which[i], i == 1 ? INVALID_HANDLE_VALUE : nullptr);
  }
  auto code = run_probe({}, {{"LAUNCH_PROBE_EXIT", "3"}});
  for (int i = 0; i < 3; ++i) ::SetStdHandle(which[i], saved[i]);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(report("STD"), std::vector<std::string>{"---"});
}

TEST_F(WindowsLaunch, ProgramThatIsMissingGivesTheErrorCode) {
  auto code = spawn_and_wait(dir_.path() / "missing.exe", {}, std::nullopt);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "CreateProcessW failed (err=2)");
}

// The installed program counts as the running one however its path is
// written: another letter case, a "." component.
TEST_F(WindowsLaunch, InstalledProgramReachedThroughAnotherCaseIsTheSame) {
  const fs::path own = *current_exe_path();
  std::wstring upper = own.native();
  for (wchar_t& c : upper) c = static_cast<wchar_t>(::towupper(c));
  const fs::path dotted = own.parent_path() / "." / own.filename();
  EXPECT_TRUE(same_executable(own, fs::path(upper)));
  EXPECT_TRUE(same_executable(fs::path(upper), dotted));
  EXPECT_FALSE(same_executable(own, probe()));
  const auto canonical = canonical_path(fs::path(upper));
  ASSERT_TRUE(canonical.has_value());
  EXPECT_EQ(canonical->filename(), own.filename());
}

}  // namespace
}  // namespace kiv::platform
