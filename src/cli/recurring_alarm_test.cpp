// Recurring alarms (murl alarm --every, --daily), set, shown and fired by
// the real programs in a temporary home.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "common/local_clock.h"
#include "common/murlery.h"
#include "common/spool.h"
#include "common/test_support.h"
#include "murl/listener_test_support.h"
#include "murl/murl_child_test_support.h"
#include "murl/new_alarm.h"
#include "murl/timed_pulse.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::MurlResult;

class RecurringAlarmTest : public testing::HomeTest {
 protected:
  const std::string id = "reminded";
  const fs::path scratch = root() / "scratch";
  testing::ScopedEnv tz{"TZ", testing::kZones.utc};

  RecurringAlarmTest() { fs::create_directories(scratch); }

  MurlResult murl(const std::vector<std::string>& args) const {
    return testing::run_murl(scratch, home(), args);
  }
};

// The target times of the alarm lines with `message` in `out`, in order.
std::vector<std::string> targets_of(const std::string& out, const std::string& message) {
  static const std::regex line(
      "<EVENT type=\"alarm\" target-time=\"([^\"]+)\"[^>]*>([^<]*)</EVENT>");
  std::vector<std::string> targets;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    if ((*it)[2] == message) targets.push_back((*it)[1]);
  }
  return targets;
}

// Catches: a recurring alarm that fires once only, an occurrence fired
// twice, occurrences out of order, a series whose next occurrence is not
// written back, and a rule that murl alarm, murl alarms or their JSON leave
// unsaid.
TEST_F(RecurringAlarmTest, AnAlarmEverySecondFiresEachOccurrenceOnceAndKeepsTheNext) {
  MurlResult r = murl({"alarm", id, "+0", "tick", "--every", "1s", "--json"});
  ASSERT_EQ(r.exit_code, kExitOk) << r.err;
  EXPECT_NE(r.err.find(", then every 1s\n"), std::string::npos) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out).at("every"), 1);
  const std::string series = nlohmann::json::parse(r.out).at("id");
  r = murl({"alarms", id});
  EXPECT_NE(r.out.find(", every 1s)  tick\n"), std::string::npos) << r.out;
  r = murl({"alarms", id, "--json"});
  EXPECT_EQ(nlohmann::json::parse(r.out).at(0).at("every"), 1) << r.out;

  testing::ListenerChildArgs args;
  args.id = id;
  args.exit_after_secs = 60;
  auto listener = testing::start_listener_child(root() / "run", home(), args);
  ASSERT_TRUE(eventually([&] { return targets_of(listener->out(), "tick").size() >= 3; }, 20s))
      << listener->out() << listener->err();
  remove_file_quietly(ready_path(id));
  ASSERT_EQ(listener->wait(), kExitOk);
  const std::vector<std::string> targets = targets_of(listener->out(), "tick");
  // A late listener may let occurrences pass, which then come as one, but
  // never one twice or out of turn.
  for (std::size_t i = 1; i < targets.size(); ++i) {
    EXPECT_LT(targets[i - 1], targets[i]) << listener->out();
  }
  const auto left = load_pulse_file(pulse_file_path(id)).entries;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rule, AlarmRule{1});
  const MurlResult shown = murl({"alarms", id, "--json"});
  const std::string next_due = nlohmann::json::parse(shown.out).at(0).at("due");
  EXPECT_GT(next_due, targets.back()) << shown.out;
  // The id that murl alarm gave names the series at every occurrence, and
  // cancelling it ends the series.
  EXPECT_EQ(nlohmann::json::parse(shown.out).at(0).at("id"), series) << shown.out;
  r = murl({"cancel", id, series});
  EXPECT_EQ(r.exit_code, kExitOk) << r.err;
  EXPECT_TRUE(load_pulse_file(pulse_file_path(id)).entries.empty());
}

// Catches: a series lost or stopped when its listener is killed (the next
// occurrence not written in the same step as the firing), and an
// occurrence fired into the spool twice across the kills.
TEST_F(RecurringAlarmTest, ASeriesGoesOnAcrossKillsAndFiresNoOccurrenceTwice) {
  ASSERT_EQ(murl({"alarm", id, "+0", "tick", "--every", "1s"}).exit_code, kExitOk);
  testing::ListenerChildArgs args;
  args.id = id;
  args.exit_after_secs = 60;
  // The spool's rows are the firings; a printed line may be one that a
  // kill left unmarked, shown again by the next run.
  const auto fired = [&] {
    const auto rows = list_all_rows(id, murlery_dir());
    return rows ? rows->size() : 0;
  };
  for (int run = 0; run < 3; ++run) {
    const std::size_t before = fired();
    auto listener = testing::start_listener_child(
        root() / platform::path_from_utf8("run-" + std::to_string(run)), home(), args);
    EXPECT_TRUE(eventually([&] { return fired() > before; }, 20s))
        << "run " << run << " fired nothing\n"
        << listener->err();
    listener->kill();
    ASSERT_TRUE(listener->wait().has_value());
  }
  const auto rows = list_all_rows(id, murlery_dir());
  ASSERT_TRUE(rows);
  std::set<std::string> targets;
  for (const SpoolRow& row : *rows) {
    const auto pulse = parse_timed_pulse(row.body);
    ASSERT_TRUE(pulse) << row.body;
    EXPECT_TRUE(targets.insert(pulse->target).second) << pulse->target << " fired twice";
  }
  const auto left = load_pulse_file(pulse_file_path(id)).entries;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rule, AlarmRule{1});
}

// Catches: a daily alarm due at another time than the next one its clock
// shows, or shown without its rule.
TEST_F(RecurringAlarmTest, ADailyAlarmIsDueAtTheNextTimeItsClockShows) {
  const std::int64_t before = now_secs();
  const MurlResult r = murl({"alarm", id, "--daily", "7:05", "standup", "--json"});
  ASSERT_EQ(r.exit_code, kExitOk) << r.err;
  const auto json = nlohmann::json::parse(r.out);
  EXPECT_EQ(json.at("daily"), "07:05");
  const std::int64_t epoch = json.at("epoch");
  EXPECT_GE(epoch, before);
  EXPECT_LT(epoch, before + kSecondsPerDay + 60);
  EXPECT_EQ(epoch % kSecondsPerDay, 7 * 3600 + 5 * 60);
  EXPECT_NE(murl({"alarms", id}).out.find(", daily at 07:05)  standup\n"), std::string::npos);
  const auto entries = load_pulse_file(pulse_file_path(id)).entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rule, (AlarmRule{0, "07:05"}));
}

// Catches: a rule that cannot be kept taken anyway, or a refusal that
// writes an alarm all the same.
TEST_F(RecurringAlarmTest, ARuleThatCannotBeKeptIsRefusedAndNothingIsWritten) {
  const std::vector<std::vector<std::string>> refused = {
      {"alarm", id, "tick", "--every", "1m", "--daily", "09:00"},
      {"alarm", id, "5m", "tick", "--daily", "09:00"},
      {"alarm", id, "tick", "--every", "0"},
      {"alarm", id, "tick", "--every", "367d"},
      {"alarm", id, "tick", "--every", "soon"},
      {"alarm", id, "tick", "--every", "05m"},
      {"alarm", id, "tick", "--daily", "24:00"},
      {"alarm", id, "tick", "--daily", "9"},
      {"alarm", id, "--every", "1m"},
      {"alarm", id, "5m"},
  };
  for (const auto& args : refused) {
    const MurlResult r = murl(args);
    EXPECT_EQ(r.exit_code, kExitUsage) << fmt::format("{}", fmt::join(args, " ")) << "\n" << r.err;
    EXPECT_EQ(testing::lines_of(r.err).size(), 1u) << r.err;
  }
  EXPECT_FALSE(fs::exists(pulse_file_path_as_is(id)));
}

}  // namespace
}  // namespace kiv
