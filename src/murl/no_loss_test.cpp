// What the system accepted is never lost: a message whose sender was told
// "delivered" or "spooled", and an alarm whose murl alarm ended with 0,
// reaches the agent as an EVENT line at least once, whatever happens to the
// listener (killed, stopped) or to the pulse file (locked, damaged). The
// murl programs run as real child processes in a temporary home.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/delivery.h"
#include "common/exit_codes.h"
#include "common/murlery.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/test_support.h"
#include "murl/alarm_firing.h"
#include "murl/listener_test_support.h"
#include "murl/murl_child_test_support.h"
#include "murl/new_alarm.h"
#include "platform/child_process.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace kiv {
namespace {
using namespace testing;

// The safety net of every listener child: it ends by itself this long
// after its start.
constexpr int kChildExitAfterSecs = 60;

// The longest a send may take when the listener never answers: connect,
// write and the wait for the answer, each to its bound, and the spool.
constexpr auto kSendBound =
    kDeliveryConnectTimeout + kDeliveryWriteTimeout + kDeliveryAnswerTimeout + 5s;

// How often `needle` occurs in `text`.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

class NoLossTest : public testing::HomeTest {
 protected:
  const std::string id = "keeper-a";

  // `murl poll <id> msg --force --live --poll-ms 50 --exit-after 60` in a
  // directory of its own, its standard output a pipe.
  std::unique_ptr<MurlProcess> start() {
    testing::ListenerChildArgs args;
    args.id = id;
    args.exit_after_secs = kChildExitAfterSecs;
    return testing::start_listener_child(
        root() / platform::path_from_utf8("run-" + std::to_string(++runs_)), home(), args);
  }

  // Whether the listener `pid` has published its endpoint and marked its
  // agent idle.
  bool listening(std::uint32_t pid) const { return testing::listener_published(id, pid); }

  // Suspends the listener where it holds none of its spool's locks. On
  // Windows the listener opens and closes its spool at every pass, and one
  // suspended inside that step keeps the spool locked until it goes on, so a
  // sender waits out SQLite's own bound and fails (exit 70: nothing is lost,
  // but nothing is spooled either). The sends below are about a listener
  // that does not answer, so a suspension that lands inside a spool
  // operation is taken again a moment later.
  void suspend_outside_the_spool(MurlProcess& listener) {
    for (int tries = 1;; ++tries) {
      listener.suspend();
      if (spool_takes_a_writer() || tries == 20) return;
      listener.resume();
      std::this_thread::sleep_for(10ms);
    }
  }

  // Whether a writer gets the spool's write lock at once.
  bool spool_takes_a_writer() const {
    auto conn = open_spool(id, murlery_dir());
    if (!conn || !conn->execute("PRAGMA busy_timeout = 0")) return false;
    if (!conn->execute("BEGIN IMMEDIATE")) return false;
    return static_cast<bool>(conn->execute("ROLLBACK"));
  }

  testing::MurlResult murl(const std::vector<std::string>& args, const std::string& scratch = "") {
    const fs::path dir = root() / platform::path_from_utf8("tool" + scratch);
    fs::create_directories(dir);
    return testing::run_murl(dir, home(), args);
  }

 private:
  int runs_ = 0;
};

// Catches: "delivered" for a message whose listener was stopped when it
// arrived (a kill then loses it), a send that waits for a stopped listener
// without bound, and a message that never arrives once the listener goes on
// or a new one starts.
TEST_F(NoLossTest, ASendToAStoppedListenerEndsSpooledAndTheMessageArrives) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "killed and restarted" : "resumed");
    const std::string body = restart ? "to the restarted one" : "to the resumed one";
    auto listener = start();
    ASSERT_TRUE(listening(listener->pid()));
    suspend_outside_the_spool(*listener);
    const auto began = Clock::now();
    const auto sent = murl({"send", id, body});
    const auto took = Clock::now() - began;
    EXPECT_EQ(sent.exit_code, kExitOk) << sent.err;
    EXPECT_EQ(sent.err, "spooled\n");
    EXPECT_LT(took, kSendBound);
    if (restart) {
      listener->kill();
      ASSERT_TRUE(listener->wait().has_value());
      listener = start();
    } else {
      listener->resume();
    }
    const std::string line = "<EVENT type=\"msg\" from=\"\">" + body + "</EVENT>";
    EXPECT_TRUE(listener->printed(line, 10s)) << listener->out();
  }
}

// Catches: a script's retry of one message (the same --id) stored and
// printed twice, an id that holds back a different message, and an --id
// that is no id (empty, too long, not printable) taken instead of refused.
TEST_F(NoLossTest, SendsOfOneIdArePrintedOnce) {
  const struct {
    std::vector<std::string> id;
    int exit_code;
  } sends[] = {
      {{"--id", "retry-1"}, kExitOk},
      {{"--id", "retry-1"}, kExitOk},  // the retry
      {{"--id", "retry-2"}, kExitOk},  // another message of the same text
      {{}, kExitOk},                   // a random id of its own
      {{"--id", ""}, kExitUsage},
      {{"--id", std::string(kMaxMessageIdBytes + 1, 'k')}, kExitUsage},
      {{"--id", "tab\there"}, kExitUsage},
  };
  int n = 0;
  for (const auto& send : sends) {
    std::vector<std::string> args{"send", id, "the same text"};
    args.insert(args.end(), send.id.begin(), send.id.end());
    const auto sent = murl(args, std::to_string(++n));
    EXPECT_EQ(sent.exit_code, send.exit_code) << fmt::format("{}", fmt::join(args, " ")) << "\n"
                                              << sent.err;
  }
  auto listener = start();
  ASSERT_TRUE(listening(listener->pid()));
  const std::string line = "<EVENT type=\"msg\" from=\"\">the same text</EVENT>";
  EXPECT_TRUE(eventually([&] { return occurrences(listener->out(), line) >= 3; }));
  remove_file_quietly(ready_path(id));
  EXPECT_EQ(listener->wait(), kExitOk);
  EXPECT_EQ(occurrences(listener->out(), line), 3u) << listener->out();
}

// Catches: "neither delivered nor spooled" (exit 70) for a message whose
// frame the listener had read, which it then prints: a script that retries
// on 70 makes a duplicate. Here the agent is busy and the spool's write lock
// is held: the listener keeps the frame but cannot store it, so it cannot
// answer, and the sender's own spooling fails too.
TEST_F(NoLossTest, ASendThatCannotTellWhetherTheListenerTookItSaysSo) {
  auto listener = start();
  ASSERT_TRUE(listening(listener->pid()));
  remove_file_quietly(perch_dir(id) / kIdleReadyName);
  auto holder = open_spool(id, murlery_dir());
  ASSERT_TRUE(holder && holder->execute("PRAGMA busy_timeout = 0"));
  ASSERT_TRUE(holder->execute("BEGIN IMMEDIATE"));
  const auto sent = murl({"send", id, "maybe taken", "--id", "unsure-1"});
  EXPECT_EQ(sent.exit_code, kExitNotConfirmed) << sent.err;
  EXPECT_EQ(sent.err,
            "murl send: not confirmed: the listener may still print it; retrying with the same "
            "--id is safe\n");
  ASSERT_TRUE(holder->execute("ROLLBACK"));
  // The retry that the text promises is safe.
  const auto retry = murl({"send", id, "maybe taken", "--id", "unsure-1"});
  EXPECT_EQ(retry.exit_code, kExitOk) << retry.err;
  ASSERT_FALSE(platform::write_private_file(perch_dir(id) / kIdleReadyName, ""));
  const std::string line = "<EVENT type=\"msg\" from=\"\">maybe taken</EVENT>";
  EXPECT_TRUE(listener->printed(line, 15s)) << listener->out();
  remove_file_quietly(ready_path(id));
  EXPECT_EQ(listener->wait(), kExitOk);
  EXPECT_EQ(occurrences(listener->out(), line), 1u) << listener->out();
}

// Catches: a listener frozen by another process's hold on the pulse file's
// lock (no alarms, no messages, no way to stop it), an alarm fired twice
// because its rewrite had to wait, and a murl alarm that waits for ever.
TEST_F(NoLossTest, AHeldPulseLockStopsNeitherAlarmsNorMessages) {
  create_alarm(id, now_secs(), "due at the start");
  std::optional<platform::FileLock> held;
  {
    auto lock = platform::FileLock::acquire(pulse_lock_path(pulse_file_path(id)));
    ASSERT_TRUE(lock);
    held.emplace(std::move(lock).value());
  }
  auto listener = start();
  ASSERT_TRUE(listening(listener->pid()));
  EXPECT_TRUE(listener->wait_for_out("due at the start</EVENT>"));
  const auto sent = murl({"send", id, "while locked"});
  EXPECT_EQ(sent.exit_code, kExitOk) << sent.err;
  EXPECT_EQ(sent.err, "delivered\n");
  EXPECT_TRUE(listener->printed("<EVENT type=\"msg\" from=\"\">while locked</EVENT>"));
  const auto began = Clock::now();
  const auto alarm = murl({"alarm", id, "+0", "cannot be written"});
  EXPECT_EQ(alarm.exit_code, kExitFatal);
  EXPECT_NE(alarm.err.find("lock"), std::string::npos) << alarm.err;
  EXPECT_LT(Clock::now() - began, kAlarmLockWait + 5s);

  held.reset();
  // The fired alarm leaves the file at a later pass; it is not fired again.
  EXPECT_TRUE(eventually([&] { return load_pulse_file(pulse_file_path(id)).entries.empty(); }));
  const auto later = murl({"alarm", id, "+0", "after the lock"});
  EXPECT_EQ(later.exit_code, kExitOk) << later.err;
  EXPECT_TRUE(listener->wait_for_out("after the lock</EVENT>"));
  remove_file_quietly(ready_path(id));
  EXPECT_EQ(listener->wait(), kExitOk);
  EXPECT_EQ(occurrences(listener->out(), "due at the start</EVENT>"), 1u) << listener->out();
}

// Catches: a printed line whose mark is begun only once the line is out, so
// that a kill anywhere in the mark (the wait for the spool's lock, the
// statements, the commit) shows the line again at the next start. The mark
// must be ready before the line, holding the log's write lock, and be
// committed right after it: the log is written and the lock let go next.
// Traces the real listener's system calls; the lock is byte 120 of the
// spool's -shm file, where SQLite's format keeps the log's write lock.
TEST_F(NoLossTest, EachPrintedLineIsMarkedByTheCommitRightAfterIt) {
  if (!testing::kIsPosix || !entry_exists(testing::kStracePath)) GTEST_SKIP() << "needs strace";
  ASSERT_EQ(murl({"send", id, "spooled first"}).exit_code, kExitOk);
  ASSERT_EQ(murl({"alarm", id, "+2", "traced alarm"}).exit_code, kExitOk);
  const fs::path trace = root() / "trace.txt";
  const fs::path out = root() / "out.txt";
  platform::ChildOptions options = testing::traced_murl(
      trace, "write,pwrite64,fcntl", {"poll", id, "msg", "--exit-after", "5"}, home());
  options.stdout_path = out;
  options.stderr_path = root() / "strace-err.txt";
  auto traced = platform::ChildProcess::start(options);
  ASSERT_TRUE(traced) << traced.error();
  if (!eventually([&] { return testing::slurp(out).find("spooled first") != std::string::npos; },
                  10s)) {
    traced->kill();
    (void)traced->wait_for(10s);
    const std::string err = testing::slurp(root() / "strace-err.txt");
    if (err.find("ptrace") != std::string::npos) GTEST_SKIP() << "tracing is not allowed: " << err;
    FAIL() << err;
  }
  // Straight to the idle agent: printed from its frame, and its id recorded.
  ASSERT_TRUE(testing::listener_published(id, std::nullopt));
  const auto sent = murl({"send", id, "sent straight"});
  EXPECT_EQ(sent.err, "delivered\n");
  ASSERT_TRUE(traced->wait_for(30s).has_value());

  const std::vector<std::string> lines = testing::lines_of(testing::slurp(trace));
  const auto is_lock = [](const std::string& line, std::string_view type) {
    return line.find("spool.db-shm>, F_SETLK, {l_type=" + std::string(type) +
                     ", l_whence=SEEK_SET, l_start=120,") != std::string::npos;
  };
  std::size_t events = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("write(1<") == std::string::npos ||
        lines[i].find("\"<EVENT") == std::string::npos) {
      continue;
    }
    ++events;
    SCOPED_TRACE(lines[i]);
    const std::string pid = lines[i].substr(0, lines[i].find(' '));
    std::optional<bool> held_before;
    for (std::size_t j = i; j-- > 0;) {
      if (!lines[j].starts_with(pid + " ")) continue;
      if (is_lock(lines[j], "F_WRLCK")) held_before = true;
      if (is_lock(lines[j], "F_UNLCK")) held_before = false;
      if (held_before) break;
    }
    EXPECT_EQ(held_before, true) << "the log's write lock was not held at the line";
    bool logged = false;
    bool released = false;
    for (std::size_t j = i + 1; j < lines.size() && !released; ++j) {
      if (!lines[j].starts_with(pid + " ")) continue;
      EXPECT_FALSE(is_lock(lines[j], "F_WRLCK"))
          << "the lock was taken after the line: " << lines[j];
      logged = logged || (lines[j].find("pwrite64(") != std::string::npos &&
                          lines[j].find("spool.db-wal>") != std::string::npos);
      released = is_lock(lines[j], "F_UNLCK");
    }
    EXPECT_TRUE(logged && released) << "no commit after the line";
  }
  const std::string printed = testing::slurp(out);
  EXPECT_EQ(events, 3u) << printed;
  for (const char* text :
       {"spooled first</EVENT>", "traced alarm</EVENT>", "sent straight</EVENT>"}) {
    EXPECT_EQ(occurrences(printed, text), 1u) << printed;
  }
}

// Catches: a message that passes for a fired alarm by its id: one that a
// sender gives (--id), that a spooled copy carries or that a proven frame
// carries. Such a row made murl cancel say that an alarm never set "has
// fired already", and kept the alarm whose id it named from ever firing.
TEST_F(NoLossTest, NoSenderCanPassAMessageOffAsAFiredAlarm) {
  // A look-alike of an alarm that was never set, in the spool.
  const PulseEntry never_set{now_secs() - 30, "never set"};
  const std::string look_alike = timed_pulse_body(never_set, never_set.epoch + 1);
  const std::string forged = alarm_message_id(never_set, 0);
  const auto refused = murl({"send", id, look_alike, "--from", id, "--id", forged});
  EXPECT_EQ(refused.exit_code, kExitUsage) << refused.err;
  const auto spooled = try_deliver_message(id, id, look_alike, forged);
  ASSERT_TRUE(spooled) << spooled.error();
  EXPECT_EQ(*spooled, DeliveryOutcome::spooled);
  const auto cancel =
      murl({"cancel", id, "--at", std::to_string(never_set.epoch), "--message", never_set.message});
  EXPECT_EQ(cancel.exit_code, kExitFailure);
  EXPECT_NE(cancel.err.find("no pending alarm"), std::string::npos) << cancel.err;

  // A proven frame that names a pending alarm's id, before it is due.
  const auto set = murl({"alarm", id, "+3", "wake up"});
  ASSERT_EQ(set.exit_code, kExitOk) << set.err;
  const auto pending = load_pulse_file(pulse_file_path(id)).entries;
  ASSERT_EQ(pending.size(), 1u);
  auto listener = start();
  ASSERT_TRUE(listening(listener->pid()));
  const auto sent = testing::send_proven(id, "", "posing", alarm_message_id(pending[0], 0));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(listener->printed("<EVENT type=\"msg\" from=\"\">posing</EVENT>"));
  EXPECT_TRUE(listener->wait_for_out("wake up</EVENT>", 15s)) << listener->out();
  remove_file_quietly(ready_path(id));
  EXPECT_EQ(listener->wait(), kExitOk);
  EXPECT_EQ(occurrences(listener->out(), "never set</EVENT>"), 1u) << listener->out();
}

// Catches: an alarm that a kill leaves in the spool (fired) and in the
// pulse file (not yet rewritten) printed again by the next listener, which
// fires it a second time from the file; and a listener that fires from its
// own copy while another process holds the pulse lock, without a word.
TEST_F(NoLossTest, AnAlarmLeftInTheSpoolAndThePulseFileIsPrintedOnce) {
  const fs::path pulse = pulse_file_path(id);
  create_alarm(id, now_secs(), "in both files");
  std::optional<platform::FileLock> held;
  {
    auto lock = platform::FileLock::acquire(pulse_lock_path(pulse));
    ASSERT_TRUE(lock);
    held.emplace(std::move(lock).value());
  }
  auto first = start();
  ASSERT_TRUE(listening(first->pid()));
  // Held past the tools' own bound, the lock lets the listener fire from its
  // copy, and it says so; the file cannot be rewritten meanwhile.
  EXPECT_TRUE(first->wait_for_err("ALARMS:" + id, kAlarmLockWait + 10s)) << first->err();
  EXPECT_TRUE(first->wait_for_out("in both files</EVENT>"));
  EXPECT_TRUE(eventually([&] {
    auto rows = peek_undelivered(id, murlery_dir());
    return rows && rows->empty();
  })) << "the printed row is never marked";
  first->kill();
  EXPECT_TRUE(first->wait().has_value());
  held.reset();
  ASSERT_EQ(load_pulse_file(pulse).entries.size(), 1u) << "the kill left the alarm in the file";

  auto second = start();
  ASSERT_TRUE(listening(second->pid()));
  EXPECT_TRUE(eventually([&] { return load_pulse_file(pulse).entries.empty(); }))
      << "the alarm never leaves the pulse file";
  remove_file_quietly(ready_path(id));
  EXPECT_EQ(second->wait(), kExitOk);
  EXPECT_EQ(occurrences(first->out() + second->out(), "in both files</EVENT>"), 1u)
      << first->out() << "\n--- after the kill:\n"
      << second->out();
}

// Catches: an alarm printed after murl cancel said "cancelled" (the listener,
// finding the pulse lock taken by the cancels, fired from its earlier copy of
// the file), one reported as "has fired already" that was never printed or
// printed twice, and one neither cancelled nor printed.
TEST_F(NoLossTest, ACancelThatSaysCancelledIsKeptWhenItRacesTheFiring) {
  constexpr int kAlarms = 40;
  const std::int64_t due = now_secs() + 3;
  for (int n = 0; n < kAlarms; ++n) create_alarm(id, due, fmt::format("[race {}]", n));
  auto listener = start();
  ASSERT_TRUE(listening(listener->pid()));
  // Every other alarm is cancelled, by concurrent cancels spread from 30 ms
  // before the due second to 30 ms after it.
  const auto due_at = std::chrono::system_clock::time_point(std::chrono::seconds(due));
  std::vector<int> outcome(kAlarms, -1);
  std::vector<std::thread> cancels;
  for (int n = 0; n < kAlarms; n += 2) {
    const auto at = due_at - 30ms + std::chrono::milliseconds(60 * n / kAlarms);
    cancels.emplace_back([&, n, at] {
      std::this_thread::sleep_until(at);
      const auto r = murl(
          {"cancel", id, "--at", std::to_string(due), "--message", fmt::format("[race {}]", n)},
          std::to_string(n));
      outcome[n] = r.exit_code;
    });
  }
  for (auto& t : cancels) t.join();
  const auto printed_count = [&](int n) {
    return occurrences(listener->out(), fmt::format("[race {}]</EVENT>", n));
  };
  int owed = 0;
  for (int n = 0; n < kAlarms; ++n) owed += outcome[n] == kExitOk ? 0 : 1;
  EXPECT_TRUE(eventually(
      [&] { return occurrences(listener->out(), "</EVENT>") >= static_cast<std::size_t>(owed); },
      10s));
  remove_file_quietly(ready_path(id));
  EXPECT_EQ(listener->wait(), kExitOk);
  int cancelled = 0;
  for (int n = 0; n < kAlarms; ++n) {
    SCOPED_TRACE(fmt::format("alarm {}, cancel ended {}", n, outcome[n]));
    if (outcome[n] == kExitOk) {
      ++cancelled;
      EXPECT_EQ(printed_count(n), 0u) << "printed after it was cancelled";
    } else {
      // Not cancelled (exit 1: it had fired already), or never asked.
      EXPECT_TRUE(outcome[n] == -1 || outcome[n] == kExitFailure);
      EXPECT_EQ(printed_count(n), 1u);
    }
  }
  std::printf("%d of %d cancels said cancelled\n", cancelled, kAlarms / 2);
}

// Catches: pending alarms of a hand-edited pulse file (a trailing comma)
// wiped by the next alarm, and a user not told where they went.
TEST_F(NoLossTest, MurlAlarmKeepsADamagedPulseFileAside) {
  const fs::path pulse = pulse_file_path(id);
  const std::string damaged = "[\n  {\"epoch\": 1, \"message\": \"wanted\"},\n]";
  std::ofstream(pulse, std::ios::binary) << damaged;
  const auto result = murl({"alarm", id, "+3600", "new"});
  EXPECT_EQ(result.exit_code, kExitOk) << result.err;
  fs::path aside;
  for (const auto& entry : fs::directory_iterator(pulse.parent_path())) {
    if (entry.path().filename().string().starts_with(id + ".json.damaged-")) aside = entry.path();
  }
  ASSERT_FALSE(aside.empty()) << result.err;
  EXPECT_NE(result.err.find(aside.string()), std::string::npos) << result.err;
  EXPECT_EQ(testing::slurp(aside), damaged);
  const auto entries = load_pulse_file(pulse).entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().message, "new");
}

// Everything the producers were told was accepted: the markers of messages
// whose murl send and of alarms whose murl alarm ended with 0.
class Accepted {
 public:
  void add(std::string marker) {
    std::lock_guard lock(mutex_);
    markers_.push_back(std::move(marker));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return markers_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> markers_;
};

// The crash test: senders and alarm writers stream numbered messages and
// alarms while the listener is killed (and once stopped, then killed) at
// several points and started again. Every accepted one is printed at least
// once; repeats are counted and reported.
//
// Catches: a message counted as delivered that the killed or stopped
// listener never printed, frames reset with a dead listener's socket, rows
// marked delivered but never printed, and alarms fired into nothing.
TEST_F(NoLossTest, NothingAcceptedIsLostWhenTheListenerIsKilled) {
  constexpr int kSenders = 3;
  constexpr int kAlarmWriters = 2;
  std::atomic<bool> producing{true};
  Accepted accepted;
  std::atomic<int> failed_tools{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kSenders + kAlarmWriters; ++p) {
    producers.emplace_back([&, p] {
      const bool sender = p < kSenders;
      for (int n = 0; producing; ++n) {
        const std::string marker = fmt::format("[{}{}.{}]", sender ? 'm' : 'a', p, n);
        const auto result = sender ? murl({"send", id, marker}, std::to_string(p))
                                   : murl({"alarm", id, "+0", marker}, std::to_string(p));
        if (result.exit_code == kExitOk) {
          accepted.add(marker);
        } else {
          ++failed_tools;  // not accepted, so not owed
        }
      }
    });
  }

  enum class Ending { kill, stop_then_kill };
  const struct {
    std::chrono::milliseconds runs;
    Ending ending;
  } phases[] = {
      {700ms, Ending::kill}, {300ms, Ending::kill}, {900ms, Ending::stop_then_kill},
      {500ms, Ending::kill}, {100ms, Ending::kill},
  };
  std::string printed;
  for (const auto& phase : phases) {
    auto listener = start();
    EXPECT_TRUE(listening(listener->pid()));
    std::this_thread::sleep_for(phase.runs);
    if (phase.ending == Ending::stop_then_kill) {
      listener->suspend();
      std::this_thread::sleep_for(1500ms);  // senders meet a listener that never answers
    }
    listener->kill();
    EXPECT_TRUE(listener->wait().has_value());
    printed += listener->out();
    std::this_thread::sleep_for(150ms);  // senders meet a dead listener's row
  }
  producing = false;
  for (auto& producer : producers) producer.join();

  // A last listener delivers what the others left in the spool and the
  // pulse file.
  const std::vector<std::string> owed = accepted.all();
  auto listener = start();
  ASSERT_TRUE(listening(listener->pid()));
  auto missing = [&] {
    const std::string all = printed + listener->out();
    std::vector<std::string> lost;
    for (const auto& marker : owed) {
      if (all.find(marker) == std::string::npos) lost.push_back(marker);
    }
    return lost;
  };
  EXPECT_TRUE(eventually([&] { return missing().empty(); }, 15s));
  remove_file_quietly(ready_path(id));
  EXPECT_EQ(listener->wait(), kExitOk);
  printed += listener->out();

  std::size_t repeats = 0;
  std::size_t alarm_repeats = 0;
  for (const auto& marker : owed) {
    const std::size_t seen = occurrences(printed, marker);
    if (seen > 1) repeats += seen - 1;
    if (seen > 1 && marker[1] == 'a') alarm_repeats += seen - 1;
  }
  const auto lost = missing();
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << owed.size()
                            << " accepted messages and alarms were never printed, first "
                            << lost.front();
  EXPECT_GE(owed.size(), 10u) << "the producers hardly ran";
  // An alarm fires once: only a kill between a printed line and its mark,
  // which leaves no record of the print, may show one again.
  EXPECT_LE(alarm_repeats, std::size(phases)) << "alarms printed again";
  RecordProperty("accepted", static_cast<int>(owed.size()));
  RecordProperty("repeats", static_cast<int>(repeats));
  std::printf("accepted %zu, printed again %zu (alarms %zu), tool runs that failed %d\n",
              owed.size(), repeats, alarm_repeats, failed_tools.load());
}

}  // namespace
}  // namespace kiv
