#include "platform/command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/test_support.h"
#include "platform/process.h"
#include "platform/process_table.h"

namespace kiv::platform {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kGenerous = 20s;

// The processes whose parent is this one.
std::vector<std::uint32_t> own_children() {
  std::vector<std::uint32_t> children;
  const auto table = process_table_snapshot();
  EXPECT_TRUE(table.has_value());
  if (!table) return children;
  for (const auto& [pid, info] : *table) {
    if (info.parent_pid == current_pid()) children.push_back(pid);
  }
  return children;
}

CommandOutput run_sh(const std::string& script) {
  auto run = run_command("sh", {"-c", script}, kGenerous);
  EXPECT_TRUE(run.has_value()) << script;
  return run ? *run : CommandOutput{};
}

TEST(RunCommand, CapturesStandardOutputOnly) {
  const auto run = run_sh("printf 'a\\n b'; echo noise >&2");
  EXPECT_EQ(run.output, "a\n b");
  EXPECT_TRUE(run.succeeded());
}

TEST(RunCommand, PassesArgumentsWithoutAShell) {
  auto run = run_command("printf", {"%s|", "two words", "$HOME", "*"}, kGenerous);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->output, "two words|$HOME|*|");
}

TEST(RunCommand, StandardInputIsEmpty) {
  // cat ends at once only when its input is at its end.
  auto run = run_command("cat", {}, kGenerous);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->output, "");
  EXPECT_TRUE(run->succeeded());
}

TEST(RunCommand, OnlyTheStandardDescriptorsReachTheProgram) {
  // A stream opened without close-on-exec must not leak into the child.
  testing::TempDir dir;
  std::ofstream open_file(dir.path() / "held");
  ASSERT_TRUE(open_file.is_open());
  // ls opens descriptor 3 itself to read the directory.
  EXPECT_EQ(run_sh("ls /proc/self/fd").output, "0\n1\n2\n3\n");
}

TEST(RunCommand, ReadsMoreThanAPipeHolds) {
  const auto run = run_sh("head -c 1000000 /dev/zero");
  EXPECT_EQ(run.output.size(), 1000000u);
  EXPECT_TRUE(run.succeeded());
}

TEST(RunCommand, ReportsHowTheProgramEnded) {
  const auto failed = run_sh("echo partial; exit 3");
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.output, "partial\n");
  EXPECT_FALSE(failed.succeeded());
  const auto killed = run_sh("kill -9 $$");
  EXPECT_EQ(killed.exit_code, std::nullopt);
  EXPECT_FALSE(killed.succeeded());
  // The exit is awaited also when it comes after the end of the output.
  EXPECT_EQ(run_sh("exec >&-; sleep 0.05; exit 4").exit_code, 4);
}

TEST(RunCommand, MissingProgramIsAnError) {
  auto run = run_command("kiv-no-such-program", {}, kGenerous);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, IoErrorKind::other);
}

TEST(RunCommand, TimeLimitKillsAndReapsTheProgram) {
  const auto start = Clock::now();
  auto run = run_command("sh", {"-c", "sleep 10"}, 200ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, IoErrorKind::timed_out);
  EXPECT_LT(took, 5s) << "waited for the program instead of killing it";
  EXPECT_EQ(own_children(), std::vector<std::uint32_t>{}) << "a child is left behind";
}

TEST(RunCommand, TimeLimitHoldsWhileAGrandchildKeepsTheOutputOpen) {
  // The shell ends at once; its background sleep still holds the pipe.
  const auto start = Clock::now();
  auto run = run_command("sh", {"-c", "sleep 10 &"}, 200ms);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, IoErrorKind::timed_out);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(own_children(), std::vector<std::uint32_t>{});
}

TEST(RunCommand, TimeLimitKillsTheProgramsChildrenToo) {
  // A background job of the shell would write the file 300 ms in.
  testing::TempDir dir;
  const auto marker = dir.path() / "survived";
  auto run =
      run_command("sh", {"-c", "(sleep 0.3; echo x > \"$0\") & sleep 10", marker.string()}, 200ms);
  ASSERT_FALSE(run.has_value());
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace kiv::platform
