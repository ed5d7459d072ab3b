// One live listener per perch: listener programs started side by side, after
// a start-up drain, forced over a running one, killed, and a hand-off's
// successor waiting for its trampoline.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/info_record.h"
#include "common/murlery.h"
#include "common/perch_owner.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/test_support.h"
#include "murl/listener_test_support.h"
#include "murl/murl_child_test_support.h"
#include "murl/new_alarm.h"
#include "platform/owner_lock.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kiv {
namespace {
using namespace testing;

std::string warn_line(const std::string& text) { return "\x1b[31m⚠ " + text + "\x1b[0m"; }
std::string stop_line(const std::string& text) { return "\x1b[36m✖ " + text + "\x1b[0m"; }

class OwnershipTest : public testing::HomeTest {
 protected:
  const std::string id = "owned";
  const fs::path scratch = root() / "scratch";

  OwnershipTest() { fs::create_directories(scratch); }

  // --exit-after ends a listener that a failed test left running.
  std::unique_ptr<MurlProcess> start(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"poll", id, "msg", "--poll-ms", "50", "--exit-after", "30"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<MurlProcess>(scratch, home(), root(), args);
  }

  fs::path perch() const { return home() / kMurleryName / platform::path_from_utf8(id); }

  // The pid of the listener that serves the perch: its registry row, which
  // it writes once its endpoint is up, and the idle marker after it.
  std::optional<std::uint32_t> serving_pid() const {
    std::optional<std::uint32_t> pid;
    eventually([&] {
      pid = found(lookup_agent_pid(id, murlery_dir()));
      return pid && entry_exists(perch() / kIdleReadyName);
    });
    return pid;
  }

  std::string duplicate(std::uint32_t pid) const {
    return warn_line(fmt::format("DUPLICATE:{} already has an active listener (pid {})", id, pid));
  }

  void stop_listening() const { fs::remove(perch() / kReadyName); }
};

// Nothing excluded a second listener between the live-owner test and the
// perch reset: two programs started together both ran.
TEST_F(OwnershipTest, TwoStartsAtOnceLeaveOneListenerAndOneRefusal) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto a = start();
    auto b = start();
    ASSERT_TRUE(eventually([&] { return a->wait(0ms) || b->wait(0ms); }, 10s)) << "both run\n"
                                                                               << a->err() << "\n"
                                                                               << b->err();
    MurlProcess& refused = a->wait(0ms) ? *a : *b;
    MurlProcess& running = a->wait(0ms) ? *b : *a;
    EXPECT_EQ(refused.wait(), 1);
    const auto owner = serving_pid();
    ASSERT_TRUE(owner) << running.err();
    EXPECT_EQ(refused.err(), duplicate(*owner) + "\n");
    EXPECT_EQ(running.wait(0ms), std::nullopt) << running.err();
    stop_listening();
    EXPECT_EQ(running.wait(), 0) << running.err();
  }
}

// After a start-up drain the record says BUSY instead of a pid, so the
// live-owner test alone let a second listener in for the rest of the run.
TEST_F(OwnershipTest, StartAfterAStartUpDrainIsRefused) {
  ASSERT_TRUE(enqueue_message(id, "peer", "waiting", murlery_dir()));
  auto first = start();
  ASSERT_TRUE(first->wait_for_out("waiting")) << first->err();
  const auto owner = serving_pid();
  ASSERT_TRUE(owner) << first->err();
  ASSERT_EQ(read_perch_pid(perch()), std::nullopt) << "the perch was not marked busy";
  auto second = start();
  EXPECT_EQ(second->wait(), 1) << second->err();
  EXPECT_EQ(second->err(), duplicate(*owner) + "\n");
  EXPECT_EQ(first->wait(0ms), std::nullopt) << first->err();
  EXPECT_EQ(found(lookup_agent_pid(id, murlery_dir())), owner);
}

// --force used to start a second listener beside a live one; both then
// fired the same alarm.
TEST_F(OwnershipTest, ForcedStartTakesOverAndAnAlarmDueMeanwhileFiresOnce) {
  auto owner = start();
  const auto old_pid = serving_pid();
  ASSERT_TRUE(old_pid) << owner->err();
  create_alarm(id, now_secs() + 2, "due meanwhile");
  auto forced = start({"--force"});
  EXPECT_EQ(owner->wait(), 0) << owner->err();
  std::optional<std::uint32_t> new_pid;
  ASSERT_TRUE(eventually([&] { return (new_pid = serving_pid()) && *new_pid != *old_pid; }))
      << forced->err();
  EXPECT_TRUE(owner->err().ends_with(
      stop_line(fmt::format("TAKEN_OVER:{} by a forced start (pid {})", id, *new_pid)) + "\n"))
      << owner->err();
  EXPECT_EQ(forced->err().find("TAKEOVER"), std::string::npos) << forced->err();
  EXPECT_EQ(perch_owner(perch())->pid, new_pid);
  // Fired into the spool and shown once, by one of the two.
  const auto fired = [&] { return owner->out() + forced->out(); };
  ASSERT_TRUE(eventually([&] { return fired().find("due meanwhile") != std::string::npos; }, 8s))
      << forced->err();
  ASSERT_TRUE(eventually([&] { return testing::slurp(pulse_file_path(id)) == "[]"; }));
  EXPECT_EQ(testing::spool_row_count(home(), id), 1);
  EXPECT_EQ(fired().find("due meanwhile"), fired().rfind("due meanwhile")) << fired();
  EXPECT_EQ(forced->wait(0ms), std::nullopt) << forced->err();
}

// Catches: an older forced start that takes the perch from a newer one (each
// start wrote its request over the others', and a new owner obeyed any
// request but its own), and a newest start that does not end up owning the
// perch.
TEST_F(OwnershipTest, TheNewestOfManyForcedStartsOwnsThePerch) {
  // A start's order is read when its program begins, which a loaded
  // machine can put off for longer than any gap: each start is let go only
  // once the one before it shows that it has begun (it holds the lock, its
  // request stands or it has ended), so that the order is the starts'.
  const auto has_begun = [&](MurlProcess& p) {
    const auto request = read_takeover_request(takeover_request_in(perch()));
    return (request && request->pid == p.pid()) || owner_lock_pid(perch()) == p.pid() ||
           p.wait(0ms).has_value();
  };
  const std::chrono::milliseconds gaps[] = {80ms, 300ms, 60ms, 150ms, 100ms, 250ms, 90ms, 120ms};
  std::vector<std::unique_ptr<MurlProcess>> starts;
  starts.push_back(start({"--force"}));
  for (const auto gap : gaps) {
    ASSERT_TRUE(eventually([&] { return has_begun(*starts.back()); }, 20s))
        << starts.back()->err();
    std::this_thread::sleep_for(gap);
    starts.push_back(start({"--force"}));
  }
  MurlProcess& last = *starts.back();
  EXPECT_TRUE(eventually(
      [&] {
        const auto pid = serving_pid();
        return pid && *pid == last.pid();
      },
      20s))
      << last.err();
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    SCOPED_TRACE(fmt::format("start {}", i));
    EXPECT_EQ(starts[i]->wait(15s), 0) << starts[i]->err();
    // It gave way to a later start, which it names.
    const std::string err = starts[i]->err();
    const auto at = err.find("(pid ", err.find("TAKEN_OVER:" + id));
    ASSERT_NE(at, std::string::npos) << err;
    const auto by = static_cast<std::uint32_t>(std::stoul(err.substr(at + 5)));
    std::size_t later = 0;
    while (later < starts.size() && starts[later]->pid() != by) ++later;
    EXPECT_GT(later, i) << "gave way to pid " << by << ", not a later start\n" << err;
    EXPECT_LT(later, starts.size()) << "gave way to pid " << by << ", not a later start\n" << err;
  }
  EXPECT_EQ(last.wait(0ms), std::nullopt) << last.err();
  EXPECT_EQ(perch_owner(perch())->pid, last.pid());
}

// An owner that cannot answer (here: stopped) keeps the forced start waiting
// only a few seconds; it then gives way as soon as it runs again.
TEST_F(OwnershipTest, OwnerThatDoesNotGiveWayIsWarnedAboutAndYieldsLater) {
  if (!testing::kIsPosix) GTEST_SKIP() << "freezes a listener through POSIX signals";
  auto owner = start();
  const auto old_pid = serving_pid();
  ASSERT_TRUE(old_pid) << owner->err();
  ASSERT_FALSE(testing::freeze_process(*old_pid));
  auto forced = start({"--force"});
  const std::string warning = warn_line(fmt::format(
      "TAKEOVER:{} another listener is still running (pid {}); starting anyway", id, *old_pid));
  EXPECT_TRUE(forced->wait_for_err(warning, 10s)) << forced->err();
  EXPECT_TRUE(forced->wait_for_err("READY:" + id)) << forced->err();
  std::optional<std::uint32_t> new_pid;
  EXPECT_TRUE(eventually([&] { return (new_pid = serving_pid()) && *new_pid != *old_pid; }));
  ASSERT_FALSE(testing::thaw_process(*old_pid));
  EXPECT_EQ(owner->wait(), 0) << owner->err();
  EXPECT_NE(owner->err().find("TAKEN_OVER:" + id), std::string::npos) << owner->err();
  // Its own request does not end the forced listener.
  ASSERT_TRUE(new_pid);
  std::this_thread::sleep_for(200ms);  // a few of its passes
  EXPECT_EQ(forced->wait(0ms), std::nullopt) << forced->err();
  EXPECT_EQ(found(lookup_agent_pid(id, murlery_dir())), new_pid);
}

// Catches: a forced listener that ran beside an owner that kept the lock
// never taking it once that owner is gone, so that a plain start later ran
// beside it.
TEST_F(OwnershipTest, AForcedListenerTakesTheLockOnceASlowOwnerLetsItGo) {
  fs::create_directories(perch());
  // An owner that never gives way: this live process.
  auto held = take_perch_ownership(perch(), platform::current_pid(), 0ms);
  ASSERT_TRUE(held && *held);
  auto forced = start({"--force"});
  EXPECT_TRUE(forced->wait_for_err("TAKEOVER:" + id, 10s)) << forced->err();
  EXPECT_TRUE(forced->wait_for_err("READY:" + id)) << forced->err();
  held->reset();  // the slow owner ends
  EXPECT_TRUE(eventually([&] {
    auto probe = take_perch_ownership(perch(), 1, 0ms);
    return probe && !*probe;
  })) << forced->err();
  auto plain = start();
  EXPECT_EQ(plain->wait(), 1) << plain->err();
  EXPECT_EQ(forced->wait(0ms), std::nullopt) << forced->err();
}

// The system, not the listener, gives the lock up: a listener killed
// outright leaves a perch that the next start takes.
TEST_F(OwnershipTest, KilledListenersPerchIsTakenByTheNextStart) {
  auto killed = start();
  const auto old_pid = serving_pid();
  ASSERT_TRUE(old_pid) << killed->err();
  ASSERT_EQ(old_pid, killed->pid());
  killed->kill();
  ASSERT_TRUE(killed->wait().has_value());
  killed.reset();
  // Only the lock is asked about here: without `ready` the record's pid is
  // not tested (on Windows an ended process's id may still open for a while).
  fs::remove(perch() / kReadyName);
  auto next = start();
  std::optional<std::uint32_t> new_pid;
  EXPECT_TRUE(eventually([&] { return (new_pid = serving_pid()) && *new_pid != *old_pid; }))
      << next->err();
  EXPECT_EQ(perch_owner(perch())->pid, new_pid);
  EXPECT_EQ(next->err().find("DUPLICATE"), std::string::npos) << next->err();
}

// A successor starts while its trampoline may still be letting the perch
// go: it waits for the lock a while, where any other start gives up.
TEST_F(OwnershipTest, SuccessorWaitsForTheLockItsTrampolineGivesUp) {
  ScopedEnv child("MURL_HANDOFF_CHILD", "1");
  fs::create_directories(perch());
  auto held = take_perch_ownership(perch(), testing::kNeverRunningPid, 0ms);
  ASSERT_TRUE(held && *held);
  ::testing::internal::CaptureStderr();
  std::optional<ListenerEnding> ending;
  bool served = false;
  {
    ListenerOptions options = testing::quick_options();
    options.murl_id = id;
    options.force = false;
    testing::ListenerThread successor(options);
    std::this_thread::sleep_for(1s);
    held.value().reset();
    served = eventually([&] { return entry_exists(perch() / kIdleReadyName); });
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(served) << err;
  EXPECT_EQ(err.find("DUPLICATE"), std::string::npos) << err;
}

// Catches: a restart right after a kill refused as DUPLICATE while the
// system has not yet released the killed listener's lock (Windows releases
// it late), and a holder that still runs taken for a gone one.
TEST_F(OwnershipTest, ARestartWaitsOutTheLockOfAHolderThatIsGone) {
  struct Case {
    const char* name;
    std::uint32_t holder;  // the pid the lock file names
    bool starts;
  };
  const testing::LiveProcess live;
  const Case cases[] = {
      {"holder gone", testing::kNeverRunningPid, true},
      {"holder running", live.pid(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(perch());
    auto held = platform::OwnerLock::try_acquire(owner_lock_in(perch()));
    ASSERT_TRUE(held && *held);
    ASSERT_FALSE(held.value()->write_content(fmt::format("{}\n", c.holder)));
    auto listener = start();
    // Let go once the new start is waiting, as the system does in the end.
    std::this_thread::sleep_for(1s);
    const bool ended_early = listener->wait(0ms).has_value();
    held.value().reset();
    if (c.starts) {
      EXPECT_FALSE(ended_early) << listener->err();
      EXPECT_TRUE(serving_pid().has_value()) << listener->err();
      EXPECT_EQ(listener->err().find("DUPLICATE"), std::string::npos) << listener->err();
    } else {
      EXPECT_EQ(listener->wait(), 1) << listener->err();
      EXPECT_NE(listener->err().find("DUPLICATE:" + id), std::string::npos) << listener->err();
    }
    listener.reset();
  }
}

}  // namespace
}  // namespace kiv
