/*
 * Runs real listeners on a thread of the test process against a perch in a test home and checks
 * what their start-up does there: refuse, take the perch over, or write info.json and the status
 * file. The fixture lays down the ready marker and the record of an earlier listener, which are
 * what the start-up looks at to decide. Since the listener shares the test's process, its pid is
 * the test's own, and seeing that pid in the record is the sign that the listener has taken the
 * perch. The last tests call the announcement functions directly.
 */
#include "murl/announce.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "common/info_record.h"
#include "common/murlery.h"
#include "common/test_support.h"
#include "murl/listener_test_support.h"
#include "platform/outside_file.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"
#include "platform/process.h"
#include "platform/process_table.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using testing::eventually;
using testing::ListenerThread;
using testing::quick_options;
using testing::ScopedEnv;

// Readable as a pid but not alive, so a record that names it gets past the parsing and fails only
// at the liveness check.
const std::uint32_t kDeadPid = testing::kNeverRunningPid;

class AnnouncementTest : public testing::HomeTest {
 protected:
  // Has to equal the id that quick_options gives the listener, because the tests look for the
  // listener's files in this id's perch.
  const std::string id = "listener-a";

  // A perch left by an earlier listener with the given pid.
  void leave_perch(PidValue pid, PerchState state = PerchState::listener) {
    fs::create_directories(perch_dir(id) / "inbox");
    // Without this a status file from an earlier round would satisfy a test that waits for the new
    // listener to write one.
    fs::remove(perch_dir(id) / "status");
    // live_owner names no owner while the ready marker is missing, whatever pid the record holds.
    std::ofstream(ready_path(id)).flush();
    // The pid 0 is only a filler: the next line puts in the caller's value, which may also be text
    // such as kBusyPid.
    InfoJson record = make_info_json(id, "msg", 0, "s", state, std::nullopt, std::nullopt);
    record.pid = std::move(pid);
    write_info_json(info_path(id), record);
  }

  // Everything in the perch, names and contents.
  std::map<std::string, std::string> perch_snapshot() {
    // Keyed by relative path, so two snapshots compare equal whatever order the directory is
    // walked in; directories get an entry too, so that even a new empty one shows.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(perch_dir(id))) {
      files[entry.path().lexically_relative(perch_dir(id)).string()] =
          entry.is_regular_file() ? testing::slurp(entry.path()) : "<dir>";
    }
    return files;
  }

  ListenerOptions unforced() const {
    ListenerOptions options = quick_options();
    // A forced start skips the owner check altogether.
    options.force = false;
    return options;
  }
};

TEST_F(AnnouncementTest, AnotherLiveOwnerIsRefusedBeforeThePerchChanges) {
  // Has to be a process other than the test's, since a record with the listener's own pid counts
  // as no owner.
  const testing::LiveProcess owner;
  leave_perch(PidValue{owner.pid()});
  const auto before = perch_snapshot();
  ::testing::internal::CaptureStderr();
  // On a thread, so that a listener that wrongly starts cannot hold the test.
  ListenerThread listener(unforced());
  const auto ending = listener.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ending.has_value()) << "the listener did not see the live owner";
  EXPECT_EQ(*ending, ListenerEnding::exit_with(1));
  EXPECT_EQ(err, fmt::format("\x1b[31m⚠ DUPLICATE:listener-a already has an active listener (pid "
                             "{})\x1b[0m\n",
                             owner.pid()));
  // The refusal has to come before the first write, or the running owner would lose its record or
  // its messages.
  EXPECT_EQ(perch_snapshot(), before);
}

TEST_F(AnnouncementTest, NoLiveOwnerMeansNoDuplicateAndNoReset) {
  // One owner for each way a record names nobody to yield to: a pid that is not alive, the
  // listener's own pid, and the busy text, which gives no pid at all.
  const PidValue owners[] = {PidValue{kDeadPid}, PidValue{platform::current_pid()},
                             PidValue{std::string(kBusyPid)}};
  for (const PidValue& owner : owners) {
    leave_perch(owner);
    std::ofstream(perch_dir(id) / "inbox" / "kept.msg").put('x');
    ::testing::internal::CaptureStderr();
    {
      // The status file is the last thing the start-up writes in the perch.
      ListenerThread listener(unforced());
      ASSERT_TRUE(eventually([&] { return fs::exists(perch_dir(id) / "status"); }));
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("DUPLICATE"), std::string::npos) << err;
    EXPECT_EQ(err.find("READY:"), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(perch_dir(id) / "inbox" / "kept.msg"));
  }
}

TEST_F(AnnouncementTest, AHandOffChildTakesOverALiveOwnersPerch) {
  const testing::LiveProcess owner;
  leave_perch(PidValue{owner.pid()});
  // Set but empty is enough: only the variable's presence counts, and it is looked at before the
  // record's pid.
  ScopedEnv child("MURL_HANDOFF_CHILD", "");
  ::testing::internal::CaptureStderr();
  {
    ListenerThread listener(unforced());
    ASSERT_TRUE(
        eventually([&] { return read_perch_pid(perch_dir(id)) == platform::current_pid(); }));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("DUPLICATE"), std::string::npos);
}

TEST_F(AnnouncementTest, StartUpWritesARecordThatReadsBackAndMarksBusy) {
  // An empty session id from the environment is recorded as it stands; only an unset variable
  // leads to a new one.
  ScopedEnv session("MURL_SESSION_ID", "");
  ListenerOptions options = quick_options();
  options.mode = "listen";
  {
    ListenerThread listener(options);
    ASSERT_TRUE(eventually([&] { return read_perch_pid(perch_dir(id)).has_value(); }));
    // The project names are recorded right after the record is written.
    ASSERT_TRUE(eventually([&] {
      const auto record = read_info_json(info_path(id));
      return record && !record->project_history.empty();
    }));
    const auto record = read_info_json(info_path(id));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->murl_id, id);
    EXPECT_EQ(record->mode, "listen");
    EXPECT_EQ(record->session_id, "");
    EXPECT_EQ(record->state, PerchState::live);
    EXPECT_EQ(record->cwd, normalize_path(fs::current_path()));
    // A parent, where the process table names one (under Wine the test's
    // own parent is no Windows process).
    const auto table = platform::process_table_snapshot();
    ASSERT_TRUE(table.has_value());
    const auto own = table->find(platform::current_pid());
    // A parent pid of 0 in the table counts as no parent.
    const bool has_parent = own != table->end() && own->second.parent_pid != 0;
    EXPECT_EQ(record->parent_pid.has_value(), has_parent);
    EXPECT_EQ(read_perch_pid(perch_dir(id)), platform::current_pid());
    EXPECT_EQ(testing::slurp(perch_dir(id) / "status"),
              "STATUS:listener-a pid=" + std::to_string(platform::current_pid()) + " mode=listen");
  }
  // Marking busy swaps the pid for a text and keeps the rest, so the perch then has no owner that
  // could block a start.
  mark_perch_busy(info_path(id));
  const auto busy = read_info_json(info_path(id));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->pid.value, PidValue{std::string(kBusyPid)}.value);
  EXPECT_FALSE(busy->project_history.empty());
  EXPECT_EQ(read_perch_pid(perch_dir(id)), std::nullopt);
}

TEST_F(AnnouncementTest, StateAndSession) {
  const fs::path info = info_path(id);
  EXPECT_EQ(choose_state(true, true, info), PerchState::psyche);
  EXPECT_EQ(choose_state(false, true, info), PerchState::live);
  EXPECT_EQ(choose_state(false, false, info), PerchState::listener);
  // Only "live" carries over from an earlier record; the "psyche" one below falls back to
  // listener.
  leave_perch(PidValue{kDeadPid}, PerchState::live);
  EXPECT_EQ(choose_state(false, false, info), PerchState::live);
  leave_perch(PidValue{kDeadPid}, PerchState::psyche);
  EXPECT_EQ(choose_state(false, false, info), PerchState::listener);

  EXPECT_EQ(choose_session_id(std::string("given")), "given");
  {
    ScopedEnv session("MURL_SESSION_ID", "from-env");
    EXPECT_EQ(choose_session_id(std::nullopt), "from-env");
  }
  ScopedEnv unset("MURL_SESSION_ID", std::nullopt);
  const std::string fresh = choose_session_id(std::nullopt);
  EXPECT_TRUE(fresh.ends_with("-" + std::to_string(platform::current_pid()))) << fresh;
}

TEST_F(AnnouncementTest, ALiveRecordCarriesTheWorkingDirectoryOver) {
  leave_perch(PidValue{kDeadPid}, PerchState::live);
  ListenerOptions options = quick_options();
  options.live = false;
  {
    ListenerThread listener(options);
    // Waiting for just any pid would end at once on the dead one left above.
    ASSERT_TRUE(
        eventually([&] { return read_perch_pid(perch_dir(id)) == platform::current_pid(); }));
  }
  const auto record = read_info_json(info_path(id));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state, PerchState::live);
  // leave_perch records no directory, so one found here was written by the new listener because it
  // inherited the live state.
  EXPECT_TRUE(record->cwd.has_value());
}

// Catches: a status file made empty and then filled, so that an outside
// reader (a status line of the host application) finds it empty or cut
// now and then, and a temporary left beside it.
TEST_F(AnnouncementTest, ReadersNeverFindTheStatusHalfWritten) {
  fs::create_directories(perch_dir(id));
  // The two texts differ in length, 32 and 44 bytes, so a cut text or a mix of both matches
  // neither.
  const Announcement short_one{id, "msg", 7, "s", PerchState::listener};
  const Announcement long_one{id, "listen", 4000000000u, "s", PerchState::listener};
  const std::string texts[] = {"STATUS:" + id + " pid=7 mode=msg",
                               "STATUS:" + id + " pid=4000000000 mode=listen"};
  // Written before the thread starts, so that the reader has a file to find from its first look.
  ASSERT_TRUE(write_status_file(perch_dir(id), short_one));
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i)
      (void)write_status_file(perch_dir(id), i % 2 ? short_one : long_one);
    writing = false;
  });
  int reads = 0;
  std::vector<std::string> bad;
  while (writing) {
    // Read as this system's own readers read it (on Windows sharing every
    // access, so that the replacement can go on meanwhile).
    const auto read = platform::read_own_file(status_in(perch_dir(id)), 4096);
    // A failed read becomes a text in angle brackets that matches neither status, so it counts as
    // bad too.
    const std::string text = read ? *read : "<" + read.error().message() + ">";
    ++reads;
    // Three samples are enough to fail the test and keep its message short.
    if (text != texts[0] && text != texts[1] && bad.size() < 3) bad.push_back(text);
    // Windows refuses to replace a file while it is open, and the writes
    // that this keeps out are tried again by the listener.
    if (!testing::kIsPosix) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The directory is listed only after the last write has ended; before that, a temporary could
  // rightly be there.
  writer.join();
  EXPECT_EQ(bad, std::vector<std::string>{}) << "of " << reads << " reads";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(perch_dir(id))) {
    names.push_back(platform::path_to_utf8(entry.path().filename()));
  }
  EXPECT_EQ(names, std::vector<std::string>{kStatusName});
}

}  // namespace
}  // namespace kiv
