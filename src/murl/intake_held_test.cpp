// Held messages of a listener run: received messages that the spool refused
// meet the real spool and endpoint, without a listener running.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include "common/delivery.h"
#include "common/diagnostics.h"
#include "common/exit_codes.h"
#include "common/info_record.h"
#include "common/kept_spool.h"
#include "common/murlery.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "common/test_support.h"
#include "common/text.h"
#include "murl/alarm_firing.h"
#include "murl/events.h"
#include "murl/intake.h"
#include "murl/intake_test_support.h"
#include "murl/listener_run.h"
#include "murl/listener_test_support.h"
#include "murl/murl_child_test_support.h"
#include "murl/new_alarm.h"
#include "platform/net.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"
#include "platform/std_output.h"
#include "platform/std_output_test_support.h"

namespace kiv {
namespace {
using namespace testing;

// The run state alone: held messages meet the real spool and endpoint.
class HeldRunTest : public testing::RunStateTest {
 protected:
  HeldRunTest() : RunStateTest("intake-b") { hold_two(); }

  void hold_two() {
    hold("a", "one");
    hold("", "two");
  }
};

TEST_F(HeldRunTest, EndingsPutHeldMessagesIntoTheSpool) {
  for (auto ending : {close_run_endpoint, withdraw_run_endpoint}) {
    fs::remove_all(murlery_dir() / platform::path_from_utf8(id()));
    ending(run);
    EXPECT_EQ(held_count(), 0u);
    EXPECT_EQ(undelivered_bodies(id()), (std::vector<std::string>{"one", "two"}));
    hold_two();  // for the next ending
  }
}

TEST_F(HeldRunTest, SpoolTimeoutDeliversHeldMessagesThoughTheSpoolFails) {
  fs::create_directories(spool_file(id()));  // the spool cannot be opened
  testing::run_out_spool_deadline(run);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const auto ending = check_spool_deadline(run);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ending.has_value());
  EXPECT_EQ(out, msg_event_line("a", "one") + "\n" + msg_event_line("", "two") + "\n");
  EXPECT_NE(err.find("TIMEOUT:intake-b (5m spool timeout, delivering)"), std::string::npos);
  EXPECT_EQ(held_count(), 0u);
  EXPECT_FALSE(testing::run_spool_deadline(run).has_value());
  EXPECT_TRUE(idle_ready_exists(id()));
}

TEST_F(HeldRunTest, ReceivedMessageQueuesBehindTheHeldOnes) {
  bind();
  // The agent is busy: no .idle-ready. The sender waits for its challenge
  // while this thread serves the endpoint.
  std::thread sender([&] { send_message(id(), "c", "three"); });
  ASSERT_FALSE(wait_and_receive(run, Clock::now() + 2s).ending.has_value());
  sender.join();
  EXPECT_EQ(held_count(), 0u);
  EXPECT_EQ(undelivered_bodies(id()), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(testing::run_spool_deadline(run).has_value());
  withdraw_run_endpoint(run);
}

}  // namespace
}  // namespace kiv
