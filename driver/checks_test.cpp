#include "checks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/murlery.h"
#include "common/spool.h"
#include "common/test_support.h"
#include "murl/new_alarm.h"

namespace kiv::checks {
namespace {
using namespace std::chrono_literals;

// The checks set up their own home once per process; every test here runs
// in a process of its own.

TEST(RegressionChecks, BothBodiesPassWhenRunAtTheSameTime) {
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

TEST(RegressionChecks, EnvironmentIsMadeOncePerProcess) {
  prepare_check_environment();
  const auto home = kiv_home_dir();
  prepare_check_environment();
  EXPECT_EQ(kiv_home_dir(), home);
  EXPECT_EQ(home.filename(), "kiv");
  EXPECT_TRUE(home.parent_path().filename().string().starts_with("kiv-18.7.1-test-"));
}

TEST(RegressionChecks, CheckIdsAreLabelPidNanos) {
  const std::string id = check_id("mid-iter");
  EXPECT_TRUE(id.starts_with("mid-iter-")) << id;
  EXPECT_NE(id, check_id("mid-iter"));
}

TEST(RegressionChecks, ProofInThePulseFileOrTheSpool) {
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

}  // namespace
}  // namespace kiv::checks
