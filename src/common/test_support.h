#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "platform/child_process.h"
#include "platform/platform_test_support.h"

namespace kiv::testing {

// The names that nearly every test file uses. A test file takes them, with
// the helpers of the test support, by `using namespace testing;` at the top
// of its anonymous namespace.
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// A fresh directory under the system's temporary directory, removed with
/// everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Sets an environment variable for the life of the guard, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

/// A test with a home of its own: KIV_HOME points at `home()` inside a fresh
/// temporary directory for the test's duration, and USERPROFILE at that
/// directory, so no plug-in record of the machine's user is ever found.
/// Status lines keep their colours in the files and pipes that tests read
/// them from (CLICOLOR_FORCE=1, NO_COLOR unset), as on a terminal; a test of
/// the colours themselves sets these two again.
class HomeTest : public ::testing::Test {
 protected:
  HomeTest();

  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& home() const { return home_; }

 private:
  TempDir dir_;
  std::filesystem::path home_;
  ScopedEnv kiv_home_;
  ScopedEnv profile_;
  ScopedEnv force_colours_;
  ScopedEnv no_colour_;
};

/// Whether `pred` becomes true within `limit`, looking every 10 ms.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

/// What a lookup that may find nothing found. A lookup that failed throws, so
/// that a test never takes a store it cannot read for one without the row.
template <class T, class E>
std::optional<T> found(Result<std::optional<T>, E> result) {
  if (!result) throw std::runtime_error("lookup failed: " + to_string(result.error()));
  return std::move(result).value();
}

/// Reads a whole file, or "" when it cannot be read.
std::string slurp(const std::filesystem::path& path);

/// The permission bits of an entry (owner, group, others), or -1.
int permission_bits(const std::filesystem::path& path);

/// Path of a program or helper built beside the tests, by its name without
/// the platform's executable suffix.
std::filesystem::path built_program(const std::string& name);

/// Options that start the program or helper `name` built beside the tests
/// with `args`, everything else as ChildOptions leaves it.
platform::ChildOptions built_program_options(const std::string& name,
                                             std::vector<std::string> args = {});

/// Environment entries ("name=value") as a child reported them, or as it was
/// given them, in a form that compares the two: on POSIX as they are, in
/// their order; on Windows, which keeps an environment sorted by name and
/// where Wine adds variables of its own to every child, sorted and without
/// Wine's.
std::vector<std::string> comparable_environment(std::vector<std::string> entries);

/// A process of the test's own that runs until this is destroyed (at most
/// 20 s): a live process id on every platform, one that is not this process.
class LiveProcess {
 public:
  LiveProcess();
  std::uint32_t pid() const { return child_ ? child_->pid() : 0; }

 private:
  TempDir dir_;
  std::optional<platform::ChildProcess> child_;
};

/// Runs a child to its end and gives its exit code; -1 and a test failure
/// when it cannot be started or has not ended within `limit` (it is then
/// killed).
int run_to_end(const platform::ChildOptions& options,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace kiv::testing
