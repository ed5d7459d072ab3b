// murl alarms and murl cancel, run as the real program.

#include "cli/alarm_tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/diagnostics.h"
#include "common/murlery.h"
#include "common/spool.h"
#include "common/test_support.h"
#include "murl/listener_test_support.h"
#include "murl/murl_child_test_support.h"
#include "murl/new_alarm.h"
#include "murl/pulse_test_support.h"
#include "murl/timed_pulse.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"

namespace kiv {
namespace {
using namespace testing;

// 2100-01-01 00:00:00 UTC: far enough ahead that no listener fires it.
constexpr std::int64_t kAhead = 4102444800;

class AlarmToolsTest : public testing::HomeTest {
 protected:
  AlarmToolsTest() { fs::create_directories(scratch); }

  MurlResult murl(const std::vector<std::string>& args) const {
    return testing::run_murl(scratch, home(), args);
  }

  fs::path pulse_file() const {
    return home() / kPulsesName / platform::path_from_utf8(id + ".json");
  }

  void add(std::int64_t epoch, const std::string& message) const {
    auto created = try_create_alarm(id, epoch, message);
    ASSERT_TRUE(created) << created.error();
  }

  std::vector<PulseEntry> pending() const {
    return testing::without_ids(load_pulse_file(pulse_file()).entries);
  }

  const std::string id = "a";
  const fs::path scratch = root() / "scratch";
  testing::ScopedEnv tz{"TZ", testing::kZones.utc};  // the programs' zone too
};

// Catches: alarms shown in file order, a due time in the wrong zone, a
// message that reaches the terminal unescaped, JSON that loses the epoch.
TEST_F(AlarmToolsTest, AlarmsListsPendingAlarmsInDueOrder) {
  add(kAhead + 60, "second");
  add(kAhead, "first\x1b[2J");
  add(kAhead + 60, "third");
  const MurlResult r = murl({"alarms", id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = testing::lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  const std::string first_id = alarm_short_id({kAhead, "first\x1b[2J"});
  EXPECT_TRUE(lines[0].starts_with(first_id + "  2100-01-01 00:00:00 +00:00  in ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("(epoch 4102444800)  first\\x1B[2J")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(alarm_short_id({kAhead + 60, "second"}) +
                                   "  2100-01-01 00:01:00 +00:00  in "))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with("(epoch 4102444860)  second")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("(epoch 4102444860)  third")) << lines[2];

  const MurlResult json = murl({"alarms", id, "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc[0]["epoch"], kAhead);
  EXPECT_EQ(doc[0]["message"], "first\x1b[2J");
  EXPECT_EQ(doc[0]["due"], "2100-01-01T00:00:00+00:00");
  EXPECT_EQ(doc[2]["message"], "third");
}

// Catches: a look at an id without alarms that fails or creates its files.
TEST_F(AlarmToolsTest, AlarmsOfAnIdWithoutAlarmsIsEmpty) {
  MurlResult r = murl({"alarms", "nobody"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = murl({"alarms", "nobody", "--json"});
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_FALSE(entry_exists(home()));
}

// Catches: a cancel that takes every alarm of the second instead of the one
// named, that loses others' elements, or that reports nothing.
TEST_F(AlarmToolsTest, CancelRemovesExactlyTheSelectedAlarms) {
  add(kAhead, "x");
  add(kAhead, "y");
  add(kAhead + 1, "z");
  MurlResult r = murl({"cancel", id, "--at", std::to_string(kAhead), "--message", "y"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "cancelled 2100-01-01 00:00:00 +00:00 (epoch 4102444800)  y\n");
  EXPECT_EQ(pending(), (std::vector<PulseEntry>{{kAhead, "x"}, {kAhead + 1, "z"}}));
  // What stays keeps its form: created alarms keep their third member.
  EXPECT_NE(testing::slurp(pulse_file()).find("\"purpose\": \"x\""), std::string::npos);

  r = murl({"cancel", id, "--at", std::to_string(kAhead)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testing::lines_of(r.out).size(), 1u) << r.out;
  EXPECT_EQ(pending(), (std::vector<PulseEntry>{{kAhead + 1, "z"}}));

  add(kAhead + 2, "w");
  r = murl({"cancel", id, "--all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testing::lines_of(r.out).size(), 2u) << r.out;
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(testing::slurp(pulse_file()), "[]");
}

// Catches: "nothing matched" reported as success, or a file rewritten (and
// its listener woken) when nothing changed.
TEST_F(AlarmToolsTest, CancelWithNothingMatchingEndsWith1AndWritesNothing) {
  add(kAhead, "x");
  const auto stamp = platform::file_stamp(pulse_file());
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"cancel", id, "--at", std::to_string(kAhead + 1)}, "no pending alarm of 'a' is due at"},
      {{"cancel", id, "--at", std::to_string(kAhead), "--message", "other"}, "with that message"},
      {{"cancel", "empty", "--all"}, "has no pending alarms"},
  };
  for (const auto& [args, part] : cases) {
    const MurlResult r = murl(args);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
  }
  EXPECT_EQ(platform::file_stamp(pulse_file()), stamp);
  EXPECT_FALSE(entry_exists(home() / kPulsesName / "empty.json"));
}

// Catches: an alarm that fired before the cancel reached it reported as
// never set, or as cancelled.
TEST_F(AlarmToolsTest, CancelOfAnAlarmThatFiredSaysSo) {
  testing::MurlProcess listener(scratch, home(), root(),
                                {"poll", id, "listen", "--poll-ms", "50", "--exit-after", "30"});
  ASSERT_TRUE(eventually([&] {
    return entry_exists(home() / kMurleryName / platform::path_from_utf8(id) / kIdleReadyName);
  })) << listener.err();
  // Busy: the fired alarm stays in the spool for the cancel to find.
  fs::remove(home() / kMurleryName / platform::path_from_utf8(id) / kIdleReadyName);
  const std::int64_t due = now_secs() + 1;
  add(due, "soon");
  ASSERT_TRUE(eventually([&] { return testing::spool_row_count(home(), id) == 1; }))
      << listener.err();
  const MurlResult r = murl({"cancel", id, "--at", std::to_string(due), "--message", "soon"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("has fired already (at "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// Catches: a look-alike row taken for the alarm's own firing: a message
// sent under the identity's name whose text reads exactly as the listener
// writes a fired alarm. Only the row the listener wrote, with the alarm's
// own message id, says that the alarm fired.
TEST_F(AlarmToolsTest, CancelDoesNotTakeALookAlikeRowForTheAlarmsFiring) {
  const std::int64_t due = now_secs() - 3600;
  const auto target = local_iso_time(due);
  ASSERT_TRUE(target);
  const std::string body = timed_pulse_text({*target, *target, "soon"});
  const auto row = enqueue_message(id, id, body, murlery_dir());
  ASSERT_TRUE(row) << to_string(row.error());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"cancel", id, "--at", std::to_string(due), "--message", "soon"},
        std::vector<std::string>{"cancel", id, "--at", std::to_string(due)}}) {
    const MurlResult r = murl(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err.find("fired already"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no pending alarm of 'a' is due at"), std::string::npos) << r.err;
  }
}

// Catches: an id that changes while the alarm waits, two alarms given one
// id, a cancel by id that removes another alarm or none, JSON without the
// id, and an id that cancels twice.
TEST_F(AlarmToolsTest, AnAlarmIsCancelledByTheIdThatAlarmsShows) {
  add(kAhead, "first");
  add(kAhead, "second");  // the same second, another message
  add(kAhead + 60, "first");
  const MurlResult listed = murl({"alarms", id, "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const auto alarms = nlohmann::json::parse(listed.out);
  ASSERT_EQ(alarms.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& alarm : alarms) {
    const std::string alarm_id = alarm.at("id");
    EXPECT_EQ(alarm_id.size(), kAlarmShortIdChars);
    EXPECT_EQ(alarm_id.find_first_not_of("0123456789abcdef"), std::string::npos) << alarm_id;
    ids.push_back(alarm_id);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_NE(ids[1], ids[2]);
  // The plain listing shows the same ids, and they stay as they were.
  const MurlResult shown = murl({"alarms", id});
  for (const std::string& alarm_id : ids) {
    EXPECT_NE(shown.out.find(alarm_id + "  "), std::string::npos) << shown.out;
  }
  EXPECT_EQ(murl({"alarms", id, "--json"}).out, listed.out);

  const MurlResult cancelled = murl({"cancel", id, ids[1], "--json"});
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.err;
  const auto removed = nlohmann::json::parse(cancelled.out);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].at("id"), ids[1]);
  EXPECT_EQ(removed[0].at("message"), "second");
  EXPECT_EQ(pending(), (std::vector<PulseEntry>{{kAhead, "first"}, {kAhead + 60, "first"}}));

  const MurlResult again = murl({"cancel", id, ids[1]});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("no pending alarm of id " + ids[1]), std::string::npos) << again.err;
  EXPECT_EQ(pending().size(), 2u);
}

// Catches: --at that takes only epoch seconds, or reads a clock time
// otherwise than murl alarm does.
TEST_F(AlarmToolsTest, CancelAtTakesTheTimesThatAlarmTakes) {
  for (const std::string when : {"23:59", "2100-01-01T00:00Z"}) {
    ASSERT_EQ(murl({"alarm", id, when, "m"}).exit_code, 0) << when;
    const MurlResult r = murl({"cancel", id, "--at", when, "--json"});
    ASSERT_EQ(r.exit_code, 0) << when << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out).size(), 1u) << r.out;
    EXPECT_TRUE(pending().empty()) << when;
  }
  const MurlResult bad = murl({"cancel", id, "--at", "soonish"});
  EXPECT_EQ(bad.exit_code, 64);
  EXPECT_NE(bad.err.find("\"soonish\" is not a time"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace kiv
