#include "murl/alarm_firing.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>

#include "common/murlery.h"
#include "common/spool.h"
#include "common/test_support.h"
#include "murl/murl_child_test_support.h"
#include "platform/fs.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;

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

TEST_F(AlarmFiringTest, SplitDueFiresTheDueInFileOrderAndKeepsTheRest) {
  const std::int64_t now = now_secs();
  const std::vector<PulseEntry> entries = {{now - 10, "first"},
                                           {now + 3600, "later"},
                                           {now, "second"},
                                           {now - 3600, "third"},
                                           {now + 7200, "latest"}};
  const SplitDue split = split_due(entries, id);
  EXPECT_EQ(split.count(), 3u);
  EXPECT_EQ(split.kept, (std::vector<PulseEntry>{{now + 3600, "later"}, {now + 7200, "latest"}}));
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
  EXPECT_EQ(cache.entries, (std::vector<PulseEntry>{{now + 3600, "not yet"}}));
  EXPECT_EQ(load_pulse_file(pulse_file_path(id)).entries, cache.entries);
  EXPECT_EQ(cache.stamp, platform::file_stamp(pulse_file_path(id)));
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

TEST_F(AlarmFiringTest, SpoolErrorIsReportedAndFiringGoesOn) {
  // A file where the perch belongs: the spool cannot be opened.
  std::ofstream(murlery_dir() / id).put('x');
  const std::int64_t now = now_secs();
  ::testing::internal::CaptureStderr();
  const SplitDue split = split_due({{now - 1, "one"}, {now - 1, "two"}}, id);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(split.count(), 2u);
  const auto lines = testing::lines_of(err);
  ASSERT_EQ(lines.size(), 2u) << err;
  for (const std::string& line : lines) {
    const std::string prefix = "[FIRE-ERROR] spool write failed for firing-a: ";
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    EXPECT_GT(line.size(), prefix.size()) << "the error's own account is missing";
  }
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

}  // namespace
}  // namespace kiv
