#include "murl/alarm_firing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/kept_spool.h"
#include "common/murlery.h"
#include "common/spool.h"
#include "common/test_support.h"
#include "murl/intake.h"
#include "murl/listener_run.h"
#include "murl/listener_test_support.h"
#include "murl/murl_child_test_support.h"
#include "murl/new_alarm.h"
#include "murl/poll.h"
#include "murl/pulse_test_support.h"
#include "platform/child_process.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"

namespace kiv {
namespace {
using namespace testing;

// 2026-01-15 12:00:00 UTC.
constexpr std::int64_t kWinterNoon = 1768478400;

class AlarmFiringTest : public testing::HomeTest {
 protected:
  const std::string id = "firing-a";

  void TearDown() override {
    tz_.reset();
    tzset();
  }
  void use_zone(const char* zone) {
    tz_.emplace("TZ", zone);
    tzset();
  }

  std::vector<std::string> spooled() const {
    std::vector<std::string> bodies;
    if (auto rows = peek_undelivered(id, murlery_dir())) {
      for (const auto& row : *rows) bodies.push_back(row.body);
    }
    return bodies;
  }

  const fs::path pulse = pulse_file_path(id);

  AlarmCache loaded() {
    AlarmCache cache;
    reload_alarm_cache(cache, pulse);
    return cache;
  }

  fs::path spool() const { return perch_dir(id) / kSpoolName; }
  // A directory where spool.db belongs: every spool write fails at once.
  void break_spool() {
    fs::remove_all(spool());
    fs::create_directories(spool());
  }
  void mend_spool() { fs::remove_all(spool()); }

  std::vector<std::string> messages_in_file() {
    std::vector<std::string> messages;
    for (const PulseEntry& e : load_pulse_file(pulse).entries) messages.push_back(e.message);
    return messages;
  }

  // The message part of each TIMED PULSE body in the spool, in spool order.
  std::vector<std::string> fired_messages() const {
    std::vector<std::string> messages;
    for (const auto& body : spooled()) messages.push_back(body.substr(body.find("): ") + 3));
    return messages;
  }

 private:
  std::optional<ScopedEnv> tz_;
};

TEST_F(AlarmFiringTest, FiredBodyCarriesTargetAndFiringTimeInLocalTime) {
  use_zone(testing::kZones.berlin);
  fire_alarm({kWinterNoon, "line one\nline \"two\""}, id);
  const auto bodies = spooled();
  ASSERT_EQ(bodies.size(), 1u);
  const std::regex form(
      R"(TIMED PULSE \(target=2026-01-15T13:00:00\+01:00; )"
      R"(fired=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+0[12]:00\): line one\nline "two")");
  EXPECT_TRUE(std::regex_match(bodies[0], form)) << bodies[0];
  // The alarm comes from its owner.
  const auto rows = peek_undelivered(id, murlery_dir());
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].from_id, id);
}

// With a pulse file that cannot be read, the cache alone says what fires.
TEST_F(AlarmFiringTest, UnreadablePulseFileFiresTheCachedDueInFileOrderAndKeepsTheRest) {
  const std::int64_t now = now_secs();
  fs::create_directories(pulse);
  AlarmCache cache;
  cache.entries = {{now - 10, "first"},
                   {now + 3600, "later"},
                   {now, "second"},
                   {now - 3600, "third"},
                   {now + 7200, "latest"}};
  EXPECT_EQ(drain_due_into_cache(cache, id, pulse), 3u);
  EXPECT_EQ(cache.entries,
            (std::vector<PulseEntry>{{now + 3600, "later"}, {now + 7200, "latest"}}));
  EXPECT_EQ(fired_messages(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(AlarmFiringTest, DrainFiresInOrderAndLeavesWhatIsNotDueInTheFile) {
  const std::int64_t now = now_secs();
  create_alarm(id, now - 2, "a");
  create_alarm(id, now + 3600, "not yet");
  create_alarm(id, now - 1, "b");
  AlarmCache cache;
  reload_alarm_cache(cache, pulse_file_path(id));
  drain_due_into_cache(cache, id, pulse_file_path(id));
  EXPECT_EQ(fired_messages(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(testing::without_ids(cache.entries),
            (std::vector<PulseEntry>{{now + 3600, "not yet"}}));
  EXPECT_EQ(load_pulse_file(pulse_file_path(id)).entries, cache.entries);
  EXPECT_EQ(cache.stamp, platform::file_stamp(pulse_file_path(id)));
}

// Catches: a bound on what is read that a user's alarms outgrow (every
// alarm of the id then stopped in silence), or a firing that slows down with
// the square of the alarms due.
TEST_F(AlarmFiringTest, FiftyThousandAlarmsAreSetListedAndFired) {
  constexpr std::size_t kAlarms = 50000;
  // Every fired alarm is a spool commit flushed to disk; under Wine a flush
  // costs so much more that the rest wait for later passes, still set.
  const std::size_t due = testing::kIsPosix ? kAlarms : 5000;
  const std::int64_t now = now_secs();
  std::vector<PulseEntry> entries;
  for (std::size_t i = 0; i + 1 < kAlarms; ++i) {
    const std::int64_t back = 1 + static_cast<std::int64_t>(i % 97);
    entries.push_back({i + 1 < due ? now - back : now + 3600 + back,
                       "remind me of item " + std::to_string(i) + " of the long list"});
  }
  save_pulse_file(pulse, entries);
  ASSERT_GT(fs::file_size(pulse), std::uintmax_t{4} * 1024 * 1024);
  fs::create_directories(root() / "scratch");
  const testing::MurlResult set = testing::run_murl(
      root() / "scratch", home(), {"alarm", id, std::to_string(now - 1), "the last", "--past"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  const testing::MurlResult listed = testing::run_murl(root() / "scratch", home(), {"alarms", id});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(static_cast<std::size_t>(std::count(listed.out.begin(), listed.out.end(), '\n')),
            kAlarms);
  AlarmCache cache = loaded();
  ASSERT_EQ(cache.entries.size(), kAlarms);
  KeptSpool spool(id, murlery_dir());  // the listener's own, as it fires
  EXPECT_EQ(drain_due_into_cache(cache, id, pulse, &spool), due);
  EXPECT_EQ(spooled().size(), due);
  EXPECT_EQ(load_pulse_file(pulse).entries.size(), kAlarms - due);
  if (due == kAlarms) {
    EXPECT_EQ(testing::slurp(pulse), "[]");
  }
}

TEST_F(AlarmFiringTest, PassThatFiresNothingLeavesThePulseFileUntouched) {
  const fs::path pulse = pulse_file_path(id);
  const std::vector<std::vector<PulseEntry>> caches = {{}, {{now_secs() + 3600, "later"}}};
  for (const auto& entries : caches) {
    SCOPED_TRACE(entries.size());
    save_pulse_file(pulse, {{now_secs() + 3600, "later"}});
    // An old modification time, so that even a rewrite in place shows.
    fs::last_write_time(pulse, fs::last_write_time(pulse) - std::chrono::hours(1));
    const std::string content = testing::slurp(pulse);
    const auto stamp = platform::file_stamp(pulse);
    AlarmCache cache;
    cache.entries = entries;
    cache.stamp = stamp;
    drain_due_into_cache(cache, id, pulse);
    EXPECT_EQ(platform::file_stamp(pulse), stamp);
    EXPECT_EQ(testing::slurp(pulse), content);
    EXPECT_EQ(cache.entries, entries);
    EXPECT_TRUE(spooled().empty());
  }
}

// A refused alarm is kept, not dropped, and the due ones behind it wait
// for it, so that none overtakes it.
TEST_F(AlarmFiringTest, SpoolErrorIsReportedAndTheAlarmsAreKept) {
  // A file where the perch belongs: the spool cannot be opened.
  std::ofstream(murlery_dir() / platform::path_from_utf8(id)).put('x');
  const std::int64_t now = now_secs();
  const std::vector<PulseEntry> due = {{now - 1, "one"}, {now - 1, "two"}};
  fs::create_directories(pulse);  // nor can the pulse file be read: the cache fires
  AlarmCache cache;
  cache.entries = due;
  ::testing::internal::CaptureStderr();
  const std::uint64_t fired = drain_due_into_cache(cache, id, pulse);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fired, 0u);
  EXPECT_EQ(cache.entries, due);
  EXPECT_EQ(cache.failing, std::vector<PulseEntry>{due.front()});
  const auto lines = testing::lines_of(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  const std::string prefix = "[FIRE-ERROR] spool write failed for firing-a: ";
  EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  EXPECT_GT(lines[0].size(), prefix.size()) << "the error's own account is missing";
  EXPECT_TRUE(err.ends_with("\n"));
}

TEST_F(AlarmFiringTest, FaultInsideTheSpoolWriteIsReportedAsAPanic) {
  // A home below a plain file cannot be made: finding the spool fails.
  const fs::path blocker = root() / "blocker";
  std::ofstream(blocker).put('x');
  ScopedEnv home("KIV_HOME", (blocker / "home").string());
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(fire_alarm({now_secs() - 1, "lost"}, id));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[FIRE-PANIC] firing-a: Any { .. }\n");
}

TEST_F(AlarmFiringTest, FiringWritesNoTraceLinesWhileTracingIsOff) {
  ScopedEnv trace("KIV_TRACE", std::nullopt);
  create_alarm(id, now_secs() - 1, "quiet");
  AlarmCache cache;
  reload_alarm_cache(cache, pulse_file_path(id));
  ::testing::internal::CaptureStderr();
  drain_due_into_cache(cache, id, pulse_file_path(id));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(fired_messages(), std::vector<std::string>{"quiet"});
}

TEST_F(AlarmFiringTest, IdleReadyMarkerFollowsTouchAndRemoveInAnExistingPerchOnly) {
  // No perch: the marker is not written, and no perch is made for it.
  touch_idle_ready(id);
  EXPECT_FALSE(fs::exists(perch_dir(id)));
  EXPECT_FALSE(idle_ready_exists(id));

  fs::create_directories(perch_dir(id));
  touch_idle_ready(id);
  EXPECT_TRUE(fs::exists(perch_dir(id) / ".idle-ready"));
  EXPECT_TRUE(idle_ready_exists(id));
  remove_idle_ready(id);
  EXPECT_FALSE(fs::exists(perch_dir(id) / ".idle-ready"));
  EXPECT_FALSE(idle_ready_exists(id));
  remove_idle_ready(id);  // a missing marker is no error
  EXPECT_FALSE(idle_ready_exists(id));
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Catches: an alarm dropped for good when its spool write fails (the pulse
// file then reads "[]", which the regression check takes for a firing), a
// report at every pass of a failure that lasts, a refused alarm that turns
// the cycle's wait into a busy loop, and alarms overtaking a refused one.
TEST_F(AlarmFiringTest, RefusedAlarmStaysUntilTheSpoolTakesItAndIsReportedOncePerStreak) {
  const std::int64_t now = now_secs();
  create_alarm(id, now - 2, "first");
  create_alarm(id, now - 1, "second");
  create_alarm(id, now + 3600, "later");
  AlarmCache cache = loaded();
  break_spool();

  ::testing::internal::CaptureStderr();
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(drain_due_into_cache(cache, id, pulse), 0u);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "[FIRE-ERROR] spool write failed for firing-a: "), 1u) << err;
  EXPECT_EQ(cache.entries.size(), 3u);
  EXPECT_EQ(messages_in_file(), (std::vector<std::string>{"first", "second", "later"}));
  EXPECT_FALSE(alarm_due_now(cache));

  mend_spool();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(drain_due_into_cache(cache, id, pulse), 2u);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[FIRE-ERROR]"), std::string::npos) << err;
  EXPECT_EQ(messages_in_file(), std::vector<std::string>{"later"});
  EXPECT_EQ(testing::without_ids(cache.entries), (std::vector<PulseEntry>{{now + 3600, "later"}}));
  const auto bodies = spooled();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0].ends_with("): first")) << bodies[0];
  EXPECT_TRUE(bodies[1].ends_with("): second")) << bodies[1];

  // A new failure is a new streak: it is reported again.
  create_alarm(id, now_secs() - 1, "third");
  cache = loaded();
  break_spool();
  ::testing::internal::CaptureStderr();
  for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(drain_due_into_cache(cache, id, pulse), 0u);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "[FIRE-ERROR]"), 1u) << err;
  EXPECT_EQ(messages_in_file(), (std::vector<std::string>{"later", "third"}));
}

// Catches: the second of two equal alarms (same second, same message) taken
// for the first and dropped, when the spool refused it in the pass that
// fired the first, or when it was set again after the first fired; and an
// older program's equal alarms, which carry no ids, not all firing.
TEST_F(AlarmFiringTest, EachOfEqualAlarmsFiresOnceWhateverPassItFiresIn) {
  const std::int64_t due = now_secs() - 5;
  const auto fire = [&] {
    AlarmCache cache = loaded();
    ::testing::internal::CaptureStderr();
    drain_due_into_cache(cache, id, pulse);
    return ::testing::internal::GetCapturedStderr();
  };
  struct Case {
    const char* what;
    std::function<void()> steps;
  } cases[] = {
      {"the spool refuses the second",
       [&] {
         create_alarm(id, due, "same");
         create_alarm(id, due, "same");
         auto spool = open_spool(id, murlery_dir());
         ASSERT_TRUE(spool);
         ASSERT_TRUE(spool->execute(
             "CREATE TRIGGER refuse_second BEFORE INSERT ON messages WHEN "
             "(SELECT COUNT(*) FROM messages) >= 1 BEGIN SELECT RAISE(ABORT, 'refused'); END"));
         const std::string err = fire();
         EXPECT_NE(err.find("[FIRE-ERROR]"), std::string::npos) << err;
         EXPECT_EQ(messages_in_file(), std::vector<std::string>{"same"});
         ASSERT_TRUE(spool->execute("DROP TRIGGER refuse_second"));
         fire();
       }},
      {"set again after it fired",
       [&] {
         create_alarm(id, due, "same");
         fire();
         EXPECT_TRUE(messages_in_file().empty());
         create_alarm(id, due, "same");
         fire();
       }},
      {"an older program's, without ids",
       [&] {
         std::ofstream(pulse) << "[{\"epoch\": " << due
                              << ", \"message\": \"same\"}, {\"epoch\": " << due
                              << ", \"message\": \"same\"}]";
         fire();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(perch_dir(id));
    fs::remove_all(pulse);
    c.steps();
    EXPECT_EQ(fired_messages(), (std::vector<std::string>{"same", "same"}));
    EXPECT_TRUE(messages_in_file().empty());
    // Each row names its own alarm.
    std::set<std::string> message_ids;
    if (const auto rows = list_all_rows(id, murlery_dir())) {
      for (const SpoolRow& row : *rows) message_ids.insert(row.message_id.value_or(""));
    }
    EXPECT_EQ(message_ids.size(), 2u);
    EXPECT_FALSE(message_ids.contains(""));
  }
}

// Catches: an alarm lost because another connection held the spool's write
// lock for longer than the busy time-out.
TEST_F(AlarmFiringTest, AlarmFiredWhileTheSpoolIsLockedIsKeptAndFiredOnceItIsFree) {
  create_alarm(id, now_secs(), "locked out");
  AlarmCache cache = loaded();
  auto holder = open_spool(id, murlery_dir());
  ASSERT_TRUE(holder);
  {
    auto lock = SqliteTransaction::begin_immediate(*holder);
    ASSERT_TRUE(lock);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(drain_due_into_cache(cache, id, pulse), 0u);  // waits out the busy time-out
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[FIRE-ERROR] spool write failed for firing-a: SQLite error 5"),
              std::string::npos)
        << err;
    EXPECT_EQ(messages_in_file(), std::vector<std::string>{"locked out"});
  }
  EXPECT_EQ(drain_due_into_cache(cache, id, pulse), 1u);
  EXPECT_TRUE(messages_in_file().empty());
  const auto bodies = spooled();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(bodies[0].ends_with("): locked out")) << bodies[0];
}

// Catches: an alarm fired while the agent is busy waiting for ever, because
// only a received message started the spool deadline.
TEST_F(AlarmFiringTest, AlarmFiredForABusyAgentStartsTheSpoolDeadline) {
  struct Case {
    const char* name;
    bool idle;
    bool spool_works;
    bool deadline;
  };
  const Case cases[] = {
      {"busy agent", false, true, true},
      {"idle agent: the next pass delivers it", true, true, false},
      {"nothing fired", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(perch_dir(id));
    fs::remove(pulse);
    fs::create_directories(perch_dir(id));
    if (c.idle) touch_idle_ready(id);
    if (!c.spool_works) break_spool();
    create_alarm(id, now_secs(), "fire me");
    ListenerRun run;
    testing::prepare_run(run, id);
    ASSERT_EQ(testing::run_pulse_file(run), pulse);
    testing::reload_run_alarms(run);
    ::testing::internal::CaptureStderr();
    const auto before = Clock::now();
    fire_alarms_after_wait(run);
    (void)::testing::internal::GetCapturedStderr();
    const auto deadline = testing::run_spool_deadline(run);
    ASSERT_EQ(deadline.has_value(), c.deadline);
    if (c.deadline) {
      EXPECT_GE(*deadline, before + 300s);
      EXPECT_LE(*deadline, Clock::now() + 300s);
    }
  }
}

// Catches: a wait before an alarm that ends at its own time-out, which the
// system lets run late by up to a thousandth of the wait (a millisecond
// after a second's wait, 60 ms after a minute's), rather than at a timer on
// the system clock set to the alarm's second in the same wait. Traces the
// real listener: the wait that its alarm's line follows must end with the
// timer ready, not with its time-out run out.
TEST_F(AlarmFiringTest, TheWaitBeforeAnAlarmEndsAtTheTimerOfItsSecond) {
  if (!testing::kIsPosix || !entry_exists(testing::kStracePath)) GTEST_SKIP() << "needs strace";
  // Far enough for the listener to be waiting by then, even on a loaded host.
  create_alarm(id, now_secs() + 3, "on its second");
  const fs::path trace = root() / "trace.txt";
  platform::ChildOptions options =
      testing::traced_murl(trace, "poll,write", {"poll", id, "msg", "--exit-after", "4"}, home());
  options.stdout_path = root() / "out.txt";
  options.stderr_path = root() / "strace-err.txt";
  const int code = testing::run_to_end(options);
  const std::string err = slurp(options.stderr_path.value());
  if (code != 0 && err.find("ptrace") != std::string::npos) {
    GTEST_SKIP() << "tracing is not allowed here: " << err;
  }
  ASSERT_NE(slurp(options.stdout_path.value()).find("on its second</EVENT>"), std::string::npos)
      << err;
  const std::vector<std::string> lines = testing::lines_of(slurp(trace));
  std::optional<std::string> wait;
  for (const std::string& line : lines) {
    if (line.find("write(1<") != std::string::npos &&
        line.find("\"<EVENT type=\\\"alarm\\\"") != std::string::npos) {
      break;
    }
    // The cycle's waits, not the looks at the output's room.
    if (line.find("poll(") != std::string::npos && line.find("POLLOUT") == std::string::npos) {
      wait = line;
    }
  }
  ASSERT_TRUE(wait) << slurp(trace);
  // "poll([{fd=3<anon_inode:[timerfd]>, events=POLLIN}, ...], 4, 1254) = 1
  // ([{fd=3, revents=POLLIN}])": the timer is in the wait and is what ended it.
  const std::string timer = "<anon_inode:[timerfd]>";
  const std::size_t at = wait->find(timer);
  ASSERT_NE(at, std::string::npos) << "no timer in the wait: " << *wait;
  const std::size_t fd_at = wait->rfind("fd=", at);
  const std::string fd = wait->substr(fd_at, at - fd_at);
  const std::string result = wait->substr(wait->rfind(") = ") + 1);
  EXPECT_NE(result.find("{" + fd + ", revents=POLLIN"), std::string::npos)
      << "the wait did not end at the timer: " << *wait;
}

}  // namespace
}  // namespace kiv
