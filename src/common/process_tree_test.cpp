#include "common/process_tree.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <sstream>
#include <string>

#include "common/test_support.h"
#include "platform/command.h"
#include "platform/process.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using platform::ProcessTable;
using testing::TempDir;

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
  std::uint32_t shell = 0;  // the last line: the pid the shell printed
};

WalkReport parse_walk(const std::string& output) {
  WalkReport r;
  std::istringstream in(output);
  std::string label;
  in >> label >> r.self >> r.self_parent;
  std::getline(in >> std::ws, r.self_name);
  in >> label >> r.parent >> r.parent_parent;
  std::getline(in >> std::ws, r.parent_name);
  in >> label >> r.host >> r.shell;
  return r;
}

// Runs `program` with `args` and gives its output; fails the test otherwise.
std::string run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto run = platform::run_command(program, args, std::chrono::seconds(20));
  if (!run) {
    ADD_FAILURE() << program << ": " << to_string(run.error());
    return {};
  }
  EXPECT_TRUE(run->succeeded()) << program << " output: " << run->output;
  return run->output;
}

TEST(ProcessTable, SnapshotShowsARealChain) {
  // Us -> sh -> the helper, run under a name with blanks and parentheses.
  TempDir dir;
  const fs::path helper = dir.path() / "walk) (x";
  fs::create_symlink(testing::built_program("process_walk_helper"), helper);
  const auto report = parse_walk(run_ok("sh", {"-c", "\"$0\"; echo $$", helper.string()}));
  EXPECT_EQ(report.self_name, "walk) (x");
  EXPECT_EQ(report.self_parent, report.shell);
  EXPECT_EQ(report.parent, report.shell);
  EXPECT_EQ(report.parent_name, "sh");
  EXPECT_EQ(report.parent_parent, platform::current_pid());
}

TEST(ProcessTable, FindHostPidFindsTheHostAboveAShell) {
  // Us -> claude-host (a shell) -> sh -> the helper.
  TempDir dir;
  const fs::path host = dir.path() / "claude-host";
  fs::create_symlink("/bin/sh", host);
  const auto report =
      parse_walk(run_ok(host.string(), {"-c", "sh -c '\"$0\"; true' \"$0\"; echo $$",
                                        testing::built_program("process_walk_helper").string()}));
  EXPECT_EQ(report.parent_name, "sh");
  EXPECT_EQ(report.host, std::to_string(report.shell));
}

TEST(ProcessAlive, Table) {
  EXPECT_TRUE(is_process_alive(platform::current_pid()));
  EXPECT_FALSE(is_process_alive(0));
  // As signed ids these would address process groups, or every process.
  EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(INT_MAX) + 1));
  EXPECT_FALSE(is_process_alive(0xFFFFFFFFu));
}

TEST(ProcessAlive, ReapedChildIsNotAlive) {
  const std::string output = run_ok("sh", {"-c", "echo $$"});
  const auto pid = static_cast<std::uint32_t>(std::stoul(output));
  EXPECT_FALSE(is_process_alive(pid));
}

}  // namespace
}  // namespace kiv
