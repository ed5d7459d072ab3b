// The listener's wait ends for what happens, not at its next pass: with a
// safety pass far away, a stop request, a new alarm or a spooled message is
// seen at once. The murl program runs as a real child.

#include "murl/pass_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <span>
#include <string>
#include <thread>

#include "common/delivery.h"
#include "common/murlery.h"
#include "common/spool.h"
#include "common/test_support.h"
#include "murl/listener_test_support.h"
#include "murl/murl_child_test_support.h"
#include "murl/new_alarm.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ListenerChildArgs;
using testing::ListenerThread;
using testing::MurlProcess;

// The listener's safety pass comes only after this long, and every change
// of these tests must be seen well before it.
constexpr int kFarPassMs = 30000;
constexpr auto kSeenWell = 10s;

class PassWaitTest : public testing::HomeTest {
 protected:
  // Each case has an identity of its own, so that nothing one case left
  // in a spool is printed in the next.
  std::string id = "wait-a";

  std::unique_ptr<MurlProcess> start(const std::string& run, int poll_ms = kFarPassMs) {
    ListenerChildArgs args;
    args.id = id;
    args.poll_ms = poll_ms;
    args.exit_after_secs = 120;
    return testing::start_listener_child(root() / platform::path_from_utf8(run), home(), args);
  }
  fs::path perch() const { return perch_dir(id); }
};

// Catches: a stop request, a removed ready marker or a service manager's
// stop that waits for the next safety pass instead of ending the run at once.
TEST_F(PassWaitTest, EndingsAreSeenWithoutWaitingForThePass) {
  struct Case {
    const char* what;
    std::function<void(MurlProcess&)> act;
  };
  const Case cases[] = {
      {".stop written",
       [&](MurlProcess&) { ASSERT_FALSE(platform::write_private_file(perch() / kStopName, "")); }},
      {"ready removed", [&](MurlProcess&) { fs::remove(ready_path(id)); }},
      {"termination requested",
       [&](MurlProcess& murl) { ASSERT_TRUE(murl.request_termination()); }},
  };
  // A termination request reaches a Windows child only through a console
  // of its own, whose process Wine leaves running past the test (holding its
  // output); there the interrupt's wake is tested on a listener thread.
  const std::size_t count = testing::kIsPosix ? std::size(cases) : std::size(cases) - 1;
  int run = 0;
  for (const Case& c : std::span(cases, count)) {
    id = "wait-" + std::to_string(run);
    auto murl = start("run" + std::to_string(run++), kFarPassMs);
    ASSERT_TRUE(testing::listener_published(id, murl->pid())) << c.what << murl->err();
    c.act(*murl);
    const auto code = murl->wait(kSeenWell);
    ASSERT_TRUE(code.has_value()) << c.what << " was not seen before the pass";
    EXPECT_EQ(*code, 0) << c.what;
    EXPECT_NE(murl->err().find("TERMINATED:" + id), std::string::npos) << c.what << murl->err();
  }
}

// Catches: a new alarm, a message that another process put into the spool,
// or an agent marked idle again, that waits for the next safety pass; and a
// pulse folder made anew (its watch lost) that is never watched again.
TEST_F(PassWaitTest, NewsIsSeenWithoutWaitingForThePass) {
  struct Case {
    const char* what;
    std::function<void()> before;  // before the listener starts
    std::function<void()> act;
    const char* printed;
    bool posix_only = false;  // Windows keeps a watched folder until its watch ends
  };
  const Case cases[] = {
      {"an alarm written",
       {},
       [&] { create_alarm(id, now_secs() + 1, "alarm-news"); },
       "alarm-news</EVENT>"},
      {"a message spooled by a sender",
       {},
       [&] { ASSERT_TRUE(enqueue_message(id, "bob", "spooled-news", murlery_dir())); },
       "spooled-news</EVENT>"},
      {"the agent idle again",
       {},
       [&] {
         fs::remove(perch() / kIdleReadyName);
         ASSERT_TRUE(enqueue_message(id, "bob", "held-news", murlery_dir()));
         std::this_thread::sleep_for(200ms);  // a pass that finds the agent busy
         ASSERT_FALSE(platform::write_private_file(perch() / kIdleReadyName, ""));
       },
       "held-news</EVENT>"},
      {"the pulse folder made anew, then an alarm",
       [&] { create_alarm(id, now_secs() + 3600, "far"); },
       [&] {
         fs::remove_all(pulse_dir_path());
         std::this_thread::sleep_for(200ms);  // a pass that takes the loss
         create_alarm(id, now_secs() + 1, "renewed-news");
       },
       "renewed-news</EVENT>", true},
  };
  int run = 0;
  for (const Case& c : cases) {
    if (c.posix_only && !testing::kIsPosix) continue;
    id = "wait-" + std::to_string(run);
    if (c.before) c.before();
    auto murl = start("run" + std::to_string(run++));
    ASSERT_TRUE(testing::listener_published(id, murl->pid())) << c.what << murl->err();
    c.act();
    EXPECT_TRUE(murl->wait_for_out(c.printed, kSeenWell))
        << c.what << " was not seen before the pass: " << murl->out() << murl->err();
  }
}

// Catches: a listener that takes the host's removal of `.idle-ready`, just
// after the listener showed the marker again itself, for news of its own,
// and prints the next message to an agent that is busy; and one that then
// misses the marker shown again (the message would wait for the pass).
TEST_F(PassWaitTest, TheMarkerRemovedRightAfterABatchHoldsTheNextMessageBack) {
  auto murl = start("run");
  ASSERT_TRUE(testing::listener_published(id, murl->pid())) << murl->err();
  const fs::path marker = perch() / kIdleReadyName;
  for (int round = 0; round < 3; ++round) {
    const std::string printed = "printed-" + std::to_string(round);
    const auto first = deliver_with_receipt(id, "bob", printed);
    ASSERT_TRUE(first.has_value()) << round;
    EXPECT_EQ(first->receipt, Receipt::printed) << round;
    ASSERT_TRUE(murl->wait_for_out(printed + "</EVENT>", kSeenWell)) << murl->out();
    // The listener shows its marker again just after its answer.
    ASSERT_TRUE(testing::eventually([&] { return platform::file_stamp(marker).has_value(); }));
    fs::remove(marker);  // the host: the agent is busy
    const std::string held = "held-" + std::to_string(round);
    const auto second = deliver_with_receipt(id, "bob", held);
    ASSERT_TRUE(second.has_value()) << round;
    EXPECT_EQ(second->receipt, Receipt::stored) << round << murl->out();
    EXPECT_EQ(murl->out().find(held), std::string::npos) << round << " printed to a busy agent";
    ASSERT_FALSE(platform::write_private_file(marker, ""));  // the agent idle again
    EXPECT_TRUE(murl->wait_for_out(held + "</EVENT>", kSeenWell))
        << round << " was not seen before the pass: " << murl->out() << murl->err();
    // The listener hid and showed the marker for the held message.
    ASSERT_TRUE(testing::eventually([&] { return platform::file_stamp(marker).has_value(); }));
  }
}

// The seconds into its day of a time "...THH:MM:SS...", or -1.
int second_of_day(const std::string& time) {
  const auto t = time.find('T');
  if (t == std::string::npos || time.size() < t + 9) return -1;
  return std::stoi(time.substr(t + 1, 2)) * 3600 + std::stoi(time.substr(t + 4, 2)) * 60 +
         std::stoi(time.substr(t + 7, 2));
}

// Catches: an alarm written less than a pass before its second that fires
// only at the pass after it (seconds late with a long pass), because the
// wait that was under way when it came did not end for it.
TEST_F(PassWaitTest, AnAlarmSetJustBeforeItsSecondFiresWithinIt) {
  auto murl = start("run", 5000);
  ASSERT_TRUE(testing::listener_published(id, murl->pid())) << murl->err();
  // Into the second half of a second, so that the alarm's second begins
  // well before the listener's wait of 5 s would end.
  while (std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
                 .count() %
             1000 <
         500) {
    std::this_thread::sleep_for(10ms);
  }
  create_alarm(id, now_secs() + 1, "on-time");
  ASSERT_TRUE(murl->wait_for_out("on-time</EVENT>", kSeenWell)) << murl->out() << murl->err();
  std::smatch found;
  const std::string out = murl->out();
  ASSERT_TRUE(std::regex_search(out, found,
                                std::regex("target-time=\"([^\"]+)\" current-time=\"([^\"]+)\"")))
      << out;
  EXPECT_EQ(second_of_day(found[1].str()), second_of_day(found[2].str()))
      << "fired at " << found[2].str() << " for " << found[1].str();
}

// Catches: an interrupt that the listener sees only when its wait ends of
// itself (a raised signal reaches the thread that raised it, not the
// listener's).
TEST_F(PassWaitTest, AnInterruptEndsTheWait) {
  auto own = platform::InterruptSlot::acquire();  // the handler stays in place
  ASSERT_TRUE(own.has_value());
  ListenerOptions options = testing::quick_options();
  options.murl_id = id;
  options.poll_ms = kFarPassMs;
  ListenerThread listener(options);
  ASSERT_TRUE(testing::listener_published(id));
  std::optional<ListenerEnding> ending;
  // The listener takes its slot at start-up, before it publishes its row.
  platform::raise_interrupt();
  ending = listener.join(kSeenWell);
  ASSERT_TRUE(ending.has_value()) << "the interrupt was not seen before the pass";
  EXPECT_EQ(*ending, ListenerEnding::exit_with(0));
}

}  // namespace
}  // namespace kiv
