// The spool deadline of a listener running in this process (so that the
// deadline can be made short).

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
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/platform_test_support.h"
#include "platform/std_output.h"
#include "platform/std_output_test_support.h"

namespace kiv {
namespace {
using namespace testing;

// The spool deadline of a running listener (in this process, so that the
// deadline can be made short): messages that wait for a busy agent are
// delivered anyway once it passes.
class SpoolDeadlineTest : public testing::HomeTest {
 protected:
  const std::string id = "intake-c";

  ListenerOptions options(std::chrono::milliseconds timeout) const {
    ListenerOptions o = testing::quick_options();
    o.murl_id = id;
    o.spool_timeout = timeout;
    o.exit_after_secs = kChildSafetyNetSecs;
    return o;
  }

  // The listener with a spool deadline of `timeout`, published, its agent
  // busy; none when it did not publish its endpoint.
  std::unique_ptr<ListenerThread> start_busy(std::chrono::milliseconds timeout) const {
    auto listener = std::make_unique<ListenerThread>(options(timeout));
    if (!listener_published(id)) return nullptr;
    remove_idle_ready(id);
    return listener;
  }

  // A message for the busy agent, handled (spooled) before this returns.
  void send_while_busy(std::string_view body) {
    send_message(id, "", body);
    await_handled(id);
  }
};

TEST_F(SpoolDeadlineTest, UnshortenedDeadlineIsFiveMinutes) {
  EXPECT_EQ(ListenerOptions{}.spool_timeout, std::chrono::minutes(5));
}

TEST_F(SpoolDeadlineTest, MessagesOfABusyAgentAreDeliveredWhenTheDeadlinePasses) {
  constexpr auto kTimeout = 1000ms;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::optional<Clock::time_point> sent, delivered;
  {
    const auto listener = start_busy(kTimeout);
    ASSERT_TRUE(listener);
    sent = Clock::now();
    send_while_busy("late");
    EXPECT_EQ(undelivered_bodies(id), std::vector<std::string>{"late"});
    if (eventually([&] { return undelivered_bodies(id).empty(); })) delivered = Clock::now();
    // Delivered as a batch: the agent is marked idle again afterwards.
    EXPECT_TRUE(eventually([&] { return idle_ready_exists(id); }));
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(delivered.has_value()) << "never delivered";
  EXPECT_GE(*delivered - *sent, kTimeout);
  EXPECT_EQ(out, msg_event_line("", "late") + "\n");
  EXPECT_NE(err.find("\x1b[36m✓ TIMEOUT:intake-c (5m spool timeout, delivering)\x1b[0m\n"),
            std::string::npos)
      << err;
}

TEST_F(SpoolDeadlineTest, AnEmptiedSpoolClearsTheDeadline) {
  constexpr auto kTimeout = 2000ms;
  ::testing::internal::CaptureStdout();
  {
    const auto listener = start_busy(kTimeout);
    ASSERT_TRUE(listener);
    const auto first = Clock::now();
    send_while_busy("taken by another reader");
    // Someone else empties the spool: the listener's count is 0, and its
    // deadline goes. The next message starts a deadline of its own.
    ASSERT_TRUE(drain_messages(id, murlery_dir()));
    std::this_thread::sleep_until(first + kTimeout / 2);
    send_while_busy("second");
    std::this_thread::sleep_until(first + kTimeout * 5 / 4);
    EXPECT_EQ(undelivered_bodies(id), std::vector<std::string>{"second"})
        << "delivered at the first message's deadline";
    EXPECT_TRUE(eventually([&] { return undelivered_bodies(id).empty(); }));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), msg_event_line("", "second") + "\n");
}

TEST_F(SpoolDeadlineTest, AFailedCountKeepsTheDeadline) {
  constexpr auto kTimeout = 500ms;
  ::testing::internal::CaptureStderr();
  {
    const auto listener = start_busy(kTimeout);
    ASSERT_TRUE(listener);
    send_while_busy("queued");
    // The spool can no longer be counted: that counts as a message waiting,
    // so the deadline still comes (and its drain fails too). The listener
    // counts at every pass, so the spool is replaced in one step.
    const fs::path garbage = root() / "not-a-database";
    std::ofstream(garbage) << std::string(4096, 'x');
    // As every replacing writer does: a listener that is reading the spool
    // just then (Windows refuses to replace an open file) lets go at once.
    ASSERT_FALSE(platform::replace_file(garbage, spool_file(id)));
    std::this_thread::sleep_for(kTimeout + 500ms);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TIMEOUT:intake-c (5m spool timeout, delivering)"), std::string::npos) << err;
}

}  // namespace
}  // namespace kiv
