#include "murl/poll.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "common/murlery.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "common/test_support.h"
#include "murl/listener_test_support.h"
#include "murl/new_alarm.h"
#include "platform/interrupt.h"
#include "platform/path.h"

namespace kiv {
namespace {
using namespace testing;

using testing::eventually;
using testing::ListenerThread;
using testing::quick_options;

// Every body in a spool, delivered or not, in queue order: the listener
// delivers its spool whenever its agent is idle.
std::vector<std::string> spooled_bodies(const std::string& id) {
  std::vector<std::string> bodies;
  auto conn = SqliteConnection::open(murlery_dir() / platform::path_from_utf8(id) / "spool.db");
  if (!conn) return bodies;
  auto stmt = SqliteStatement::prepare(*conn, "SELECT body FROM messages ORDER BY id");
  if (!stmt) return bodies;
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) break;
    if (auto body = stmt->column_text(0)) bodies.push_back(*body);
  }
  return bodies;
}

class ListenerTest : public testing::HomeTest {
 protected:
  // Must equal the id that ListenerArgs uses by default, because the tests pass no id and yet look
  // for the listener's files under this one.
  const std::string id = "listener-a";
  fs::path ready() const { return ready_path(id); }
};

TEST_F(ListenerTest, RemovingTheReadyMarkerEndsTheRun) {
  ::testing::internal::CaptureStderr();
  ListenerThread listener(quick_options());
  ASSERT_TRUE(eventually([&] { return fs::exists(ready()); }));
  fs::remove(ready());
  const auto ending = listener.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(*ending, ListenerEnding::exit_with(0));
  EXPECT_FALSE(fs::exists(ready()));
  EXPECT_NE(err.find("\x1b[36m✓ READY:listener-a (kiv v" KIV_VERSION ")\x1b[0m\n"),
            std::string::npos);
  EXPECT_NE(err.find("\x1b[36m✖ TERMINATED:listener-a\x1b[0m\n"), std::string::npos);
}

TEST_F(ListenerTest, StopRequestIsObeyedAndDeleted) {
  ListenerThread listener(quick_options());
  ASSERT_TRUE(eventually([&] { return fs::exists(ready()); }));
  std::ofstream(perch_dir(id) / ".stop").put('\n');
  const auto ending = listener.join();
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(*ending, ListenerEnding::exit_with(0));
  EXPECT_FALSE(fs::exists(perch_dir(id) / ".stop"));
  EXPECT_FALSE(fs::exists(ready()));
}

TEST_F(ListenerTest, ExitAfterZeroEndsAtTheFirstPassWithAPulseTrigger) {
  ::testing::internal::CaptureStdout();
  ListenerOptions options = quick_options();
  options.exit_after_secs = 0;
  ListenerThread listener(options);
  const auto ending = listener.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(*ending, ListenerEnding::exit_with(0));
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(PULSE_TRIGGER \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P[SD]?T\)\n)")))
      << out;
  EXPECT_TRUE(fs::exists(ready()));  // the perch stays set up
  EXPECT_FALSE(fs::exists(perch_dir(id) / ".idle-ready"));
}

TEST_F(ListenerTest, InterruptEndsTheRun) {
  // Hold a slot of our own so that the handler is in place before the
  // listener takes its slot; then interrupt until the listener has seen it.
  auto own = platform::InterruptSlot::acquire();
  ASSERT_TRUE(own.has_value());
  ListenerThread listener(quick_options());
  ASSERT_TRUE(eventually([&] { return fs::exists(ready()); }));
  std::optional<ListenerEnding> ending;
  for (int i = 0; i < 50 && !ending; ++i) {
    platform::raise_interrupt();
    ending = listener.join(100ms);
  }
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(*ending, ListenerEnding::exit_with(0));
  EXPECT_FALSE(fs::exists(ready()));
  EXPECT_TRUE(own->interrupted());
}

// Catches: a termination request (on Windows the close of the console, which
// ends the process as soon as the handler returns) that leaves the ready
// marker and the registry row behind and prints no TERMINATED line.
TEST_F(ListenerTest, TerminationRequestEndsTheRunCleanlyBeforeTheHandlerReturns) {
  platform::also_interrupt_on_termination();
  ::testing::internal::CaptureStderr();
  std::optional<ListenerEnding> ending;
  {
    ListenerThread listener(quick_options());
    ASSERT_TRUE(
        eventually([&] { return testing::found(lookup_agent(id, murlery_dir())).has_value(); }));
    platform::raise_termination();
    const auto ended_cleanly = [&] {
      EXPECT_FALSE(fs::exists(ready()));
      EXPECT_FALSE(testing::found(lookup_agent(id, murlery_dir())).has_value());
    };
    // On Windows the process ends here, so the clean ending must be done;
    // a POSIX process goes on, and the run ends at its next pass.
    if (!testing::kIsPosix) ended_cleanly();
    // The handler waits for the run to let its interrupt slot go; the
    // thread hands its ending over only a moment after that.
    ending = listener.join(10s);
    ended_cleanly();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ending.has_value()) << err;
  EXPECT_EQ(*ending, ListenerEnding::exit_with(0));
  EXPECT_NE(err.find("TERMINATED:" + id), std::string::npos) << err;
}

TEST_F(ListenerTest, StartUpScanFiresDueAlarmsBeforeTheFirstPass) {
  create_alarm(id, now_secs() - 5, "overdue");
  create_alarm(id, now_secs() + 3600, "later");
  // An exit-after of 0 ends the run at the first pass, before that pass
  // fires anything: only the start-up scan can have fired the alarm.
  ::testing::internal::CaptureStdout();
  ListenerOptions options = quick_options();
  options.exit_after_secs = 0;
  const ListenerEnding ending = run_listener(options);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ending, ListenerEnding::exit_with(0));
  EXPECT_TRUE(out.starts_with("PULSE_TRIGGER (")) << out;
  const auto bodies = spooled_bodies(id);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(bodies[0].starts_with("TIMED PULSE (target=")) << bodies[0];
  EXPECT_TRUE(bodies[0].ends_with("): overdue")) << bodies[0];
  const auto load = load_pulse_file(pulse_file_path(id));
  ASSERT_EQ(load.entries.size(), 1u);
  EXPECT_EQ(load.entries[0].message, "later");
}

TEST_F(ListenerTest, AlarmsWrittenWhileWaitingFireOnceEach) {
  ListenerThread listener(quick_options());
  ASSERT_TRUE(eventually([&] { return fs::exists(ready()); }));
  // Several replacements between two passes, one of them already due.
  const auto now = now_secs();
  create_alarm(id, now + 1, "one");
  create_alarm(id, now + 1, "two");
  create_alarm(id, now - 1, "three");
  ASSERT_TRUE(eventually([&] { return spooled_bodies(id).size() == 3; }, 4s));
  std::this_thread::sleep_for(200ms);  // a few more passes: nothing fires twice
  const auto bodies = spooled_bodies(id);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(testing::slurp(pulse_file_path(id)), "[]");
}

TEST_F(ListenerTest, ForceResetsAnExistingPerch) {
  fs::create_directories(perch_dir(id) / "inbox");
  std::ofstream(ready()).put('x');
  std::ofstream(perch_dir(id) / "inbox" / "old.msg").put('x');
  ::testing::internal::CaptureStderr();
  {
    ListenerThread listener(quick_options());
    ASSERT_TRUE(eventually([&] { return !fs::exists(perch_dir(id) / "inbox" / "old.msg"); }));
    EXPECT_TRUE(eventually([&] { return fs::exists(ready()) && fs::file_size(ready()) == 0; }));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("READY:listener-a"), std::string::npos);
}

TEST_F(ListenerTest, FarEpochsAndHugeExitAfterDoNotSpin) {
  ASSERT_TRUE(try_create_alarm(id, INT64_MAX, "never"));
  testing::ScopedEnv trace("KIV_TRACE", "1");
  ::testing::internal::CaptureStderr();
  {
    ListenerOptions options = quick_options();
    options.poll_ms = 100;
    options.exit_after_secs = UINT64_MAX;
    ListenerThread listener(options);
    std::this_thread::sleep_for(1s);
    fs::remove(ready());
    ASSERT_TRUE(listener.join().has_value());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::size_t passes = 0;
  for (auto pos = err.find("[POLL-DEBUG] deadline:"); pos != std::string::npos;
       pos = err.find("[POLL-DEBUG] deadline:", pos + 1)) {
    ++passes;
  }
  // About ten waits of 100 ms; a deadline that wrapped would make thousands.
  EXPECT_GE(passes, 3u);
  EXPECT_LE(passes, 20u);
  EXPECT_EQ(err.find("PULSE_TRIGGER"), std::string::npos);
}

TEST_F(ListenerTest, AlarmOutsideLocalTimeStillFires) {
  ASSERT_TRUE(try_create_alarm(id, INT64_MIN, "ancient"));
  ListenerThread listener(quick_options());
  ASSERT_TRUE(eventually([&] { return spooled_bodies(id).size() == 1; }));
  EXPECT_EQ(spooled_bodies(id)[0].find("TIMED PULSE (target=epoch -9223372036854775808; fired="),
            0u);
  fs::remove(ready());
  EXPECT_TRUE(listener.join().has_value());
}

TEST(ListenerDeadline, PollBoundAndAlarmBound) {
  const auto before = Clock::now();
  EXPECT_LE(listener_deadline(200, std::nullopt) - before, 200ms + 50ms);
  // Holds without slack, because the function reads the clock after `before` was taken.
  EXPECT_GE(listener_deadline(200, std::nullopt) - before, 200ms);
  // Far and past epochs.
  EXPECT_GE(listener_deadline(200, INT64_MAX) - before, 200ms);
  EXPECT_LE(listener_deadline(200, INT64_MAX) - before, 250ms);
  // A past epoch returns before the subtraction of the current second, which would overflow for
  // INT64_MIN.
  const auto past = listener_deadline(200, INT64_MIN);
  EXPECT_LE(past, Clock::now());
  // Huge poll intervals are capped rather than wrapped into the past.
  EXPECT_GT(listener_deadline(UINT64_MAX, std::nullopt), Clock::now() + 24h);
}

TEST(ListenerDeadline, AlarmBoundEndsWhenTheDueSecondBegins) {
  const auto sys_now = std::chrono::system_clock::now();
  const auto steady_now = Clock::now();
  // At 100.3 s this gives 101, so about 0.7 s are left. That is below the 5 s poll interval, and
  // the alarm bound decides.
  const std::int64_t next =
      std::chrono::floor<std::chrono::seconds>(sys_now.time_since_epoch()).count() + 1;
  const auto deadline = listener_deadline(5000, next);
  const auto expected =
      steady_now + (std::chrono::system_clock::time_point(std::chrono::seconds(next)) - sys_now);
  const auto error = deadline > expected ? deadline - expected : expected - deadline;
  EXPECT_LT(error, 20ms);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// Every TIMED PULSE message of a spool, delivered or not, by alarm message.
std::map<std::string, int> fired_messages(const std::string& id) {
  std::map<std::string, int> counts;
  for (const std::string& body : spooled_bodies(id)) {
    // The message is what follows the last "): ", so "TIMED PULSE (...): thread0-7" counts under
    // "thread0-7". Messages used here must not contain that separator.
    if (body.starts_with("TIMED PULSE ")) ++counts[body.substr(body.rfind("): ") + 3)];
  }
  return counts;
}

TEST_F(ListenerTest, ConcurrentWritersNeverLoseOrRepeatAnAlarm) {
  constexpr int kThreads = 4, kProcesses = 3, kEach = 30;
  ListenerOptions options = quick_options();
  options.poll_ms = 20;
  ListenerThread listener(options);
  ASSERT_TRUE(eventually([&] { return fs::exists(ready()); }));
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        create_alarm(id, now_secs() - 1, "thread" + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (int p = 0; p < kProcesses; ++p) {
    writers.emplace_back([&, p] {
      EXPECT_EQ(testing::run_to_end(testing::built_program_options(
                    "alarm_writer_helper",
                    {id, std::to_string(kEach), "process" + std::to_string(p), "-1"})),
                0);
    });
  }
  for (auto& w : writers) w.join();
  const std::size_t total = (kThreads + kProcesses) * kEach;
  ASSERT_TRUE(eventually([&] { return fired_messages(id).size() == total; }, 10s))
      << fired_messages(id).size() << " of " << total;
  EXPECT_TRUE(eventually([&] { return testing::slurp(pulse_file_path(id)) == "[]"; }));
  std::this_thread::sleep_for(100ms);  // more passes: nothing fires twice
  for (const auto& [message, count] : fired_messages(id)) EXPECT_EQ(count, 1) << message;
}

}  // namespace
}  // namespace kiv
