#include "checks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "common/clock.h"
#include "common/murlery.h"
#include "common/spool.h"
#include "common/test_support.h"
#include "murl/new_alarm.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kiv::checks {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The checks set up their own home once per process; every test here runs
// in a process of its own. The check roots that they leave go to the build
// tree's temporary folder.
class RegressionChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tmpdir_.emplace("TMPDIR", KIV_CHECK_TMPDIR); }
  static void TearDownTestSuite() {
    // The variable may change back only once no listener thread reads it.
    if (wait_for_listener_threads(10s)) tmpdir_.reset();
  }

 private:
  static inline std::optional<testing::ScopedEnv> tmpdir_;
};

TEST_F(RegressionChecks, BothBodiesPassWhenRunAtTheSameTime) {
  std::optional<std::string> startup, mid;
  std::thread a([&] { startup = startup_scan_check(); });
  std::thread b([&] { mid = mid_iteration_check(); });
  a.join();
  b.join();
  EXPECT_EQ(startup, std::nullopt);
  EXPECT_EQ(mid, std::nullopt);
  // Each listener ends at its next pass now that its perch is gone.
  EXPECT_TRUE(wait_for_listener_threads(5s));
}

TEST_F(RegressionChecks, EnvironmentIsMadeOncePerProcess) {
  prepare_check_environment();
  const fs::path home = kiv_home_dir();
  const fs::path root = home.parent_path();
  EXPECT_EQ(home.filename(), "kiv");
  EXPECT_EQ(platform::canonical_path(root.parent_path()),
            platform::canonical_path(fs::temp_directory_path()))
      << root;
  const std::string pid = std::to_string(platform::current_pid());
  EXPECT_TRUE(std::regex_match(root.filename().string(),
                               std::regex("kiv-18\\.7\\.1-test-" + pid + "-[0-9]+")))
      << root;
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_EQ(platform::get_env("HOME"), root.string());
  EXPECT_EQ(platform::get_env("USERPROFILE"), root.string());
  EXPECT_EQ(platform::get_env("KIV_HOME"), home.string());
  EXPECT_EQ(platform::get_env("KIV_TRAMPOLINE_GUARD"), "1");
  // A second call makes nothing anew.
  platform::set_env("KIV_TRAMPOLINE_GUARD", "changed");
  prepare_check_environment();
  EXPECT_EQ(kiv_home_dir(), home);
  EXPECT_EQ(platform::get_env("KIV_TRAMPOLINE_GUARD"), "changed");
}

TEST_F(RegressionChecks, CheckIdsAreLabelPidNanos) {
  const auto before = unix_now_nanos().value_or(0);
  const std::string id = check_id("mid-iter");
  const auto after = unix_now_nanos().value_or(0);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(id, m, std::regex("mid-iter-([0-9]+)-([0-9]+)"))) << id;
  EXPECT_EQ(m[1].str(), std::to_string(platform::current_pid()));
  const auto nanos = std::stoll(m[2].str());
  EXPECT_GE(nanos, before);
  EXPECT_LE(nanos, after);
  EXPECT_NE(id, check_id("mid-iter"));
}

TEST_F(RegressionChecks, ProofInThePulseFileOrTheSpool) {
  prepare_check_environment();
  const std::string id = check_id("proof");
  clear_check_state(id);
  // Not fired yet: neither proof holds, and the wait gives up at its limit.
  create_alarm(id, now_secs() + 3600, "later");
  EXPECT_FALSE(wait_for_fire(id, 300ms));
  // A body of "TIMED PULSE" without the blank is no proof.
  ASSERT_TRUE(enqueue_message(id, id, "TIMED PULSE", murlery_dir()));
  EXPECT_FALSE(wait_for_fire(id, 300ms));
  // "[]" with blanks and line breaks around it is.
  std::ofstream(pulse_file_path(id)) << " \n[]\n ";
  EXPECT_TRUE(wait_for_fire(id, 300ms));
  clear_check_state(id);
  ASSERT_TRUE(enqueue_message(id, id, "TIMED PULSE (target=x; fired=y): z", murlery_dir()));
  EXPECT_TRUE(wait_for_fire(id, 300ms));
  clear_check_state(id);
  EXPECT_FALSE(std::filesystem::exists(perch_dir(id)));
  EXPECT_FALSE(std::filesystem::exists(pulse_file_path(id)));
}

// A pulse file that cannot be read counts as empty text, even when it holds
// "[]": only what can be read proves a firing.
TEST_F(RegressionChecks, PulseFileThatCannotBeReadIsNoProof) {
  if (!testing::kIsPosix) GTEST_SKIP() << "needs POSIX permission bits";
  if (testing::has_superuser_rights()) {
    GTEST_SKIP() << "root reads a file whatever its permission bits; CI runs this unprivileged";
  }
  prepare_check_environment();
  const std::string id = check_id("unreadable");
  clear_check_state(id);
  std::ofstream(pulse_file_path(id)) << "[]";
  fs::permissions(pulse_file_path(id), fs::perms::none);
  EXPECT_FALSE(wait_for_fire(id, 300ms));
  clear_check_state(id);
}

}  // namespace
}  // namespace kiv::checks
