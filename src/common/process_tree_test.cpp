#include "common/process_tree.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/test_support.h"
#include "platform/child_process.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"
#include "platform/process.h"
#include "platform/user_dirs.h"

namespace kiv {
namespace {
using namespace testing;
using platform::ProcessTable;

constexpr std::uint32_t kOwn = 100;

// A chain kOwn -> 101 -> 102 -> ... with the given names above kOwn; the
// topmost process has no parent.
ProcessTable chain(const std::vector<std::string>& ancestor_names) {
  ProcessTable table;
  table[kOwn] = {kOwn + 1, "own"};
  for (std::size_t i = 0; i < ancestor_names.size(); ++i) {
    const auto pid = static_cast<std::uint32_t>(kOwn + 1 + i);
    const std::uint32_t parent = i + 1 < ancestor_names.size() ? pid + 1 : 0;
    table[pid] = {parent, ancestor_names[i]};
  }
  return table;
}

std::vector<std::string> plain_chain_with_host_at(std::size_t steps, std::string host) {
  std::vector<std::string> names(steps - 1, "bash");
  names.push_back(std::move(host));
  names.push_back("init");
  return names;
}

TEST(FindHostPid, WalkTable) {
  struct Case {
    const char* what;
    ProcessTable table;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"host above a shell", chain({"sh", "claude.exe", "init"}), 102},
      {"upper-case host name", chain({"sh", "CLAUDE.EXE", "init"}), 102},
      {"bare host name", chain({"claude"}), 101},
      {"nearest of two hosts", chain({"claude-a", "claude-b"}), 101},
      {"name must begin with claude", chain({"sh", "myclaude.exe", "init"}), 101},
      {"name shorter than the prefix", chain({"sh", "clau", "init"}), 101},
      {"no host: the immediate parent", chain({"sh", "editor", "init"}), 101},
      {"host ten steps up", chain(plain_chain_with_host_at(10, "claude")), 110},
      {"host eleven steps up", chain(plain_chain_with_host_at(11, "claude")), 101},
      {"own process unknown", ProcessTable{{7, {1, "x"}}}, std::nullopt},
      {"own parent is 0", ProcessTable{{kOwn, {0, "own"}}}, std::nullopt},
      {"parent missing from the table", ProcessTable{{kOwn, {55, "own"}}}, 55},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_host_pid_in(c.table, kOwn), c.expected) << c.what;
  }
}

TEST(FindHostPid, LoopEndsWithTheImmediateParent) {
  // own -> 101 -> 102 -> 101 ...: the walk stops at the repeat.
  const ProcessTable loop{{kOwn, {101, "own"}}, {101, {102, "sh"}}, {102, {101, "sh"}}};
  EXPECT_EQ(find_host_pid_in(loop, kOwn), 101u);
  const ProcessTable self_parent{{kOwn, {kOwn, "own"}}};
  EXPECT_EQ(find_host_pid_in(self_parent, kOwn), kOwn);
}

// What the walk helper printed about itself, its parent and the host.
struct WalkReport {
  std::uint32_t self = 0, self_parent = 0, parent = 0, parent_parent = 0;
  std::string self_name, parent_name, host;
};

WalkReport parse_walk(const std::string& output) {
  WalkReport r;
  std::istringstream in(output);
  std::string label;
  in >> label >> r.self >> r.self_parent;
  std::getline(in >> std::ws, r.self_name);
  in >> label >> r.parent >> r.parent_parent;
  std::getline(in >> std::ws, r.parent_name);
  in >> label >> r.host;
  return r;
}

// The walk helper under the file name `name` (and the platform's suffix):
// a copy, so that the process table shows that name.
fs::path walk_helper_named(const fs::path& dir, const std::string& name) {
  const fs::path copy = dir / platform::path_from_utf8(platform::executable_file_name(name));
  fs::copy_file(testing::built_program("process_walk_helper"), copy);
  return copy;
}

// Runs `chain[0] --then chain[1] --then ... --out report`: each one the
// parent of the next, the last one writing the report. Gives the report and
// the pid of the first.
std::pair<WalkReport, std::uint32_t> walk_through(const fs::path& dir,
                                                  const std::vector<fs::path>& chain) {
  const fs::path report = dir / "report";
  platform::ChildOptions options;
  options.program = chain.front();
  for (std::size_t i = 1; i < chain.size(); ++i) {
    options.args.insert(options.args.end(), {"--then", chain[i].string()});
  }
  options.args.insert(options.args.end(), {"--out", report.string()});
  auto first = platform::ChildProcess::start(options);
  EXPECT_TRUE(first) << first.error();
  if (!first) return {};
  EXPECT_EQ(first->wait_for(std::chrono::seconds(20)), 0);
  return {parse_walk(testing::slurp(report)), first->pid()};
}

TEST(ProcessTable, SnapshotShowsARealChain) {
  // Us -> middle -> the helper, run under a name with blanks and parentheses.
  TempDir dir;
  const fs::path middle = walk_helper_named(dir.path(), "middle");
  const fs::path helper = walk_helper_named(dir.path(), "walk) (x");
  const auto [report, middle_pid] = walk_through(dir.path(), {middle, helper});
  EXPECT_EQ(report.self_name, helper.filename().string());
  EXPECT_EQ(report.self_parent, middle_pid);
  EXPECT_EQ(report.parent, middle_pid);
  EXPECT_EQ(report.parent_name, middle.filename().string());
  EXPECT_EQ(report.parent_parent, platform::current_pid());
}

TEST(ProcessTable, FindHostPidFindsTheHostAboveAnotherProcess) {
  // Us -> claude-host -> middle -> the helper.
  TempDir dir;
  const fs::path host = walk_helper_named(dir.path(), "claude-host");
  const fs::path middle = walk_helper_named(dir.path(), "middle");
  const auto [report, host_pid] =
      walk_through(dir.path(), {host, middle, testing::built_program("process_walk_helper")});
  EXPECT_EQ(report.parent_name, middle.filename().string());
  EXPECT_EQ(report.host, std::to_string(host_pid));
}

TEST(ProcessAlive, Table) {
  EXPECT_TRUE(is_process_alive(platform::current_pid()));
  EXPECT_FALSE(is_process_alive(0));
  // As signed ids these would address process groups, or every process.
  EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(INT_MAX) + 1));
  EXPECT_FALSE(is_process_alive(0xFFFFFFFFu));
}

// A process of another user exists but may not be signalled: the liveness
// test asks for more than its existence, so it counts as not alive.
TEST(ProcessAlive, AnotherUsersProcessCountsAsNotAlive) {
  if (!testing::kIsPosix) GTEST_SKIP() << "needs POSIX users and signals";
  if (testing::has_superuser_rights()) {
    GTEST_SKIP() << "root may signal every process; CI runs this unprivileged";
  }
  // The first process belongs to root.
  ASSERT_TRUE(std::filesystem::exists("/proc/1")) << "no process 1 here";
  EXPECT_FALSE(is_process_alive(1));
}

// Catches: a live process that this user may not open (it runs elevated, or
// as another user) taken for gone, which made a sender delete the registry
// row of a running listener and spool every later message for it.
TEST(ProcessAlive, AProcessThatMayNotBeOpenedIsAlive) {
  testing::TempDir dir;
  const auto release = dir.path() / "release";
  testing::ScopedEnv wait_for("CHILD_HELPER_WAIT_FOR", release.string());
  testing::ScopedEnv report("CHILD_HELPER_OUT", (dir.path() / "report").string());
  auto pid = testing::start_unopenable_process(testing::built_program("child_helper"), {});
  if (!pid && pid.error() == std::errc::not_supported) {
    GTEST_SKIP() << "a process of this user can always be looked at here";
  }
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_FALSE(testing::executable_of(*pid)) << "the process could be opened";
  EXPECT_TRUE(is_process_alive(*pid));
  std::ofstream(release) << "go";
  EXPECT_TRUE(
      testing::eventually([&] { return !is_process_alive(*pid); }, std::chrono::seconds(25)));
}

TEST(ProcessAlive, EndedChildIsNotAlive) {
  std::uint32_t pid = 0;
  {
    auto child = platform::ChildProcess::start(testing::built_program_options("child_helper"));
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    ASSERT_EQ(child->wait_for(std::chrono::seconds(20)), 0);
  }
  // Windows may show an ended process for a moment after its last handle.
  EXPECT_TRUE(testing::eventually([&] { return !is_process_alive(pid); }));
}

}  // namespace
}  // namespace kiv
