// murl list and murl stop, run as the real program against real listeners.

#include "cli/perch_tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/info_record.h"
#include "common/murlery.h"
#include "common/perch_owner.h"
#include "common/registry.h"
#include "common/test_support.h"
#include "murl/listener_test_support.h"
#include "murl/murl_child_test_support.h"
#include "murl/new_alarm.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"
#include "platform/process.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using testing::eventually;
using testing::MurlProcess;
using testing::MurlResult;

class PerchToolsTest : public testing::HomeTest {
 protected:
  PerchToolsTest() { fs::create_directories(scratch); }

  // --exit-after ends a listener that a failed test left running.
  std::unique_ptr<MurlProcess> start(const std::string& id,
                                     const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args{"poll", id, "listen", "--poll-ms", "50", "--exit-after", "30"};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<MurlProcess>(scratch, home(), root(), args);
  }

  MurlResult murl(const std::vector<std::string>& args) const {
    return testing::run_murl(scratch, home(), args);
  }

  fs::path perch(const std::string& id) const {
    return home() / kMurleryName / platform::path_from_utf8(id);
  }

  // The cells of a line of murl list: its columns are two or more blanks
  // apart, and no cell holds two blanks in a row.
  static std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < line.size();) {
      std::size_t end = line.find("  ", at);
      if (end == std::string::npos) end = line.size();
      out.push_back(line.substr(at, end - at));
      at = line.find_first_not_of(' ', end);
    }
    return out;
  }

  // Set up and serving: .idle-ready comes after the endpoint is registered.
  bool serving(const std::string& id) const {
    return eventually([&] { return entry_exists(perch(id) / kIdleReadyName); });
  }

  // A perch whose record names `pid` as its listener, with its ready marker.
  void fake_perch(const std::string& id, std::uint32_t pid) const {
    fs::create_directories(perch(id));
    ASSERT_FALSE(platform::write_private_file(perch(id) / kReadyName, ""));
    write_info_json(perch(id) / kInfoName,
                    make_info_json(id, "listen", pid, "s", PerchState::listener, {}, {}));
  }

  const fs::path scratch = root() / "scratch";
};

// Catches: a stopped listener shown as running (or the reverse), counts of
// another perch, a listing that creates what it looks at.
TEST_F(PerchToolsTest, ListShowsRunningAndStoppedListenersWithTheirCounts) {
  auto a = start("a");
  auto b = start("b");
  ASSERT_TRUE(serving("a")) << a->err();
  ASSERT_TRUE(serving("b")) << b->err();
  fs::remove(perch("b") / kReadyName);
  ASSERT_EQ(b->wait(), 0) << b->err();
  ASSERT_EQ(murl({"send", "b", "one"}).exit_code, 0);
  ASSERT_EQ(murl({"send", "b", "two"}).exit_code, 0);
  ASSERT_EQ(murl({"alarm", "a", "+3600", "later"}).exit_code, 0);
  ASSERT_EQ(murl({"alarm", "a", "+60", "sooner"}).exit_code, 0);
  fake_perch("old", testing::kNeverRunningPid);  // a record of a dead listener, no lock

  const MurlResult json = murl({"list", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 3u) << json.out;
  EXPECT_EQ(doc[0]["id"], "a");
  EXPECT_EQ(doc[0]["running"], true);
  EXPECT_EQ(doc[0]["pid"], a->pid());
  EXPECT_EQ(doc[0]["undelivered"], 0);
  EXPECT_EQ(doc[0]["alarms"], 2);
  EXPECT_EQ(doc[0]["mode"], "listen");
  EXPECT_TRUE(doc[0]["endpoint"].get<std::string>().starts_with("127.0.0.1:"));
  const auto next = load_pulse_file(home() / kPulsesName / "a.json").entries.at(1).epoch;
  EXPECT_EQ(doc[0]["next_alarm"], next);
  EXPECT_EQ(doc[1]["id"], "b");
  EXPECT_EQ(doc[1]["running"], false);
  EXPECT_EQ(doc[1]["undelivered"], 2);
  EXPECT_EQ(doc[1]["alarms"], 0);
  EXPECT_EQ(doc[2]["id"], "old");
  EXPECT_EQ(doc[2]["running"], false);

  ASSERT_EQ(murl({"alarm", "only alarms", "+600", "tea"}).exit_code, 0);
  const MurlResult text = murl({"list"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const auto lines = testing::lines_of(text.out);
  ASSERT_EQ(lines.size(), 5u) << text.out;
  const std::vector<std::string> header = {"ID",    "STATUS",   "PID",    "STATE",
                                           "PEERS", "MESSAGES", "ALARMS", "NEXT"};
  EXPECT_EQ(cells(lines[0]), header);
  auto first = cells(lines[1]);
  ASSERT_EQ(first.size(), header.size()) << lines[1];
  EXPECT_TRUE(first.back().starts_with("in ")) << lines[1];  // "in 1m", or "in 59s" on a slow day
  first.pop_back();
  EXPECT_EQ(first, (std::vector<std::string>{"a", "running", std::to_string(a->pid()), "listener",
                                             "open", "0", "2"}))
      << lines[1];
  // A stopped listener shows no pid; an id with only alarms is listed, quoted.
  EXPECT_EQ(cells(lines[2]),
            (std::vector<std::string>{"b", "stopped", "-", "listener", "-", "2", "0", "-"}))
      << lines[2];
  EXPECT_EQ(cells(lines[3]).at(0), "old");
  EXPECT_EQ(cells(lines[3]).at(2), "-");
  EXPECT_EQ(cells(lines[4]).at(0), "'only alarms'");
  EXPECT_EQ(cells(lines[4]).at(6), "1");
  // Aligned: text starts, counts end, where their heading does.
  for (const std::string& line : lines) {
    const auto row = cells(line);
    ASSERT_EQ(row.size(), header.size()) << line;
    EXPECT_EQ(line.find(row[1], row[0].size()), lines[0].find("STATUS")) << line;
    EXPECT_EQ(line.rfind(row[6], line.find(row[7], lines[0].find("NEXT")) - 1) + row[6].size(),
              lines[0].find("ALARMS") + 6)
        << line;
    EXPECT_EQ(line.find(row[7], lines[0].find("NEXT")), lines[0].find("NEXT")) << line;
    EXPECT_LE(line.size(), 80u) << line;
  }
  EXPECT_FALSE(entry_exists(perch("old") / kSpoolName));
  EXPECT_FALSE(entry_exists(home() / kPulsesName / "b.json"));
}

// Catches: a strict listener that the listing shows as open, or the reverse.
TEST_F(PerchToolsTest, ListShowsWhetherAListenerIsStrictAboutItsPeers) {
  auto open = start("open");
  auto strict = start("strict", {"--strict-peers"});
  ASSERT_TRUE(serving("open")) << open->err();
  ASSERT_TRUE(serving("strict")) << strict->err();
  const MurlResult json = murl({"list", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc.size(), 2u) << json.out;
  EXPECT_EQ(doc[0]["peers"], "open");
  EXPECT_EQ(doc[1]["peers"], "strict");
  const MurlResult text = murl({"list"});
  const auto lines = testing::lines_of(text.out);
  ASSERT_EQ(lines.size(), 3u) << text.out;
  EXPECT_EQ(cells(lines[1]).at(4), "open") << lines[1];
  EXPECT_EQ(cells(lines[2]).at(4), "strict") << lines[2];
}

// Catches: a listing of an empty home that fails or creates the home.
TEST_F(PerchToolsTest, ListOfAnEmptyHomeIsEmptyAndCreatesNothing) {
  MurlResult r = murl({"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = murl({"list", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_FALSE(entry_exists(home()));
}

// Catches: a murlery that cannot be read listed as no perches at all (exit
// 0, "[]"), so that running listeners look gone, or an error that does not
// say which directory it could not read.
TEST_F(PerchToolsTest, ListThatCannotReadTheMurleryEndsWith70NamingIt) {
  const fs::path murlery = home() / kMurleryName;
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: the case cannot be made here
  };
  const Case cases[] = {
      {"the murlery is a file",
       [&] {
         fs::create_directories(home());
         return !platform::write_private_file(murlery, "");
       }},
      {"the murlery may not be read",
       [&] {
         if (!testing::kIsPosix || testing::has_superuser_rights()) return false;
         fs::create_directories(murlery / "agent");
         fs::permissions(murlery, fs::perms::owner_write | fs::perms::owner_exec);
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::permissions(murlery, fs::perms::owner_all, ec);
    fs::remove_all(murlery, ec);
    if (!c.make()) continue;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, std::vector<std::string>{"list", "--json"}}) {
      const MurlResult r = murl(args);
      EXPECT_EQ(r.exit_code, 70) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("murl list: cannot read the perches in " +
                           platform::path_to_utf8(murlery) + ": "),
                std::string::npos)
          << r.err;
    }
    fs::permissions(murlery, fs::perms::owner_all, ec);
  }
}

// Catches: a stop that does not stop, that reports before the listener has
// ended, or that leaves its request behind for the next listener.
TEST_F(PerchToolsTest, StopEndsARunningListenerAndLeavesNoRequest) {
  auto a = start("a");
  ASSERT_TRUE(serving("a")) << a->err();
  const MurlResult r = murl({"stop", "a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, fmt::format("'a' (pid {}) took the stop request and ended\n", a->pid()));
  EXPECT_FALSE(perch_owner(perch("a")).has_value()) << "reported before the end";
  EXPECT_EQ(a->wait(), 0) << a->err();
  EXPECT_NE(a->err().find("TERMINATED:a"), std::string::npos) << a->err();
  EXPECT_FALSE(entry_exists(perch("a") / kStopName));
  // The next listener of the perch runs as usual.
  auto again = start("a");
  ASSERT_TRUE(eventually([&] {
    const auto owner = perch_owner(perch("a"));
    return owner && owner->pid == again->pid();
  })) << again->err();
  EXPECT_EQ(murl({"stop", "a", "--wait", "10"}).exit_code, 0);
  EXPECT_EQ(again->wait(), 0) << again->err();
}

// Catches: an id outside ASCII taken in another code page on its way to a
// path (as the Windows runtime reads a narrow string), so that the tools
// look for a perch and a pulse file that are not there: a running listener
// listed as stopped, a stop that finds no listener, a send said to be both
// delivered and queued for a listener that never ran, a garbled pulse file.
TEST_F(PerchToolsTest, EveryToolFindsAListenerWhoseIdIsNotAscii) {
  const std::string id = "zo\xC3\xAB-\xC3\xBCn\xC3\xAF";  // zoë-ünï
  auto listener = start(id);
  ASSERT_TRUE(serving(id)) << listener->err();

  const MurlResult sent = murl({"send", id, "hello"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.err, "delivered\n");

  ASSERT_EQ(murl({"alarm", id, "+3600", "later"}).exit_code, 0);
  std::vector<std::string> pulse_names;
  for (const auto& entry : fs::directory_iterator(home() / kPulsesName)) {
    pulse_names.push_back(platform::path_to_utf8(entry.path().filename()));
  }
  std::sort(pulse_names.begin(), pulse_names.end());
  EXPECT_EQ(pulse_names, (std::vector<std::string>{id + ".json", id + ".json.lock"}));

  const MurlResult json = murl({"list", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc.size(), 1u) << json.out;
  EXPECT_EQ(doc[0]["id"], id);
  EXPECT_EQ(doc[0]["running"], true);
  EXPECT_EQ(doc[0]["pid"], listener->pid());
  EXPECT_EQ(doc[0]["alarms"], 1);

  const MurlResult stopped = murl({"stop", id});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(listener->wait(), 0) << listener->err();
  EXPECT_FALSE(entry_exists(perch(id) / kStopName));
}

// Catches: a result a script cannot read: "delivered" told from "spooled"
// only on standard error, a recipient that never ran only in a warning, an
// alarm's id missing or other than the one murl alarms shows, a stop's
// outcome without its exit code.
TEST_F(PerchToolsTest, ResultsComeAsJsonForAScriptWithTheirExitCodes) {
  const auto json_of = [](const MurlResult& r) {
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    return nlohmann::json::parse(r.out);
  };
  const MurlResult spooled = murl({"send", "nobody", "first", "--json"});
  ASSERT_EQ(spooled.exit_code, 0) << spooled.err;
  const auto spooled_json = json_of(spooled);
  EXPECT_EQ(spooled_json.at("outcome"), "spooled");
  EXPECT_EQ(spooled_json.at("recipient_has_run"), false);
  const std::string message_id = spooled_json.at("id");
  EXPECT_EQ(message_id.size(), 32u);
  EXPECT_EQ(message_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const MurlResult second = murl({"send", "nobody", "second", "--json"});
  EXPECT_EQ(second.out.find(message_id), std::string::npos);
  // The perch that the first send made is no sign of a listener.
  EXPECT_EQ(json_of(second).at("recipient_has_run"), false);
  const auto peeked = json_of(murl({"peek", "nobody", "--json"}));
  ASSERT_EQ(peeked.size(), 2u);
  EXPECT_EQ(peeked[0].at("body"), "first");
  EXPECT_EQ(json_of(murl({"peek", "never", "--json"})), nlohmann::json::array());

  auto a = start("a");
  ASSERT_TRUE(serving("a")) << a->err();
  const auto delivered = json_of(murl({"send", "a", "hello", "--json"}));
  EXPECT_EQ(delivered.at("outcome"), "delivered");
  EXPECT_EQ(delivered.at("recipient_has_run"), true);
  EXPECT_EQ(delivered.at("to"), "a");

  const MurlResult set = murl({"alarm", "a", "2h", "later", "--json"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  const auto alarm = json_of(set);
  const auto listed = json_of(murl({"alarms", "a", "--json"}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("id"), alarm.at("id"));
  EXPECT_EQ(listed[0].at("epoch"), alarm.at("epoch"));
  EXPECT_EQ(listed[0].at("due"), alarm.at("due"));

  const MurlResult stopped = murl({"stop", "a", "--json"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(json_of(stopped).at("outcome"), "stopped");
  EXPECT_EQ(json_of(stopped).at("pid"), a->pid());
  EXPECT_EQ(a->wait(), 0) << a->err();
  const MurlResult again = murl({"stop", "a", "--json"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(json_of(again).at("outcome"), "not_running");
}

// Catches: an empty body or alarm message taken (a script's variable that
// came out empty), or refused even with --allow-empty.
TEST_F(PerchToolsTest, EmptyBodiesAndMessagesNeedAllowEmpty) {
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"send", "b", ""}, 64},
      {{"alarm", "b", "5m", ""}, 64},
      {{"send", "b", "", "--allow-empty"}, 0},
      {{"alarm", "b", "5m", "", "--allow-empty"}, 0},
  };
  for (const auto& [args, code] : cases) {
    const MurlResult r = murl(args);
    EXPECT_EQ(r.exit_code, code) << args[0] << " " << args.size() << r.err;
    if (code == 64) {
      EXPECT_NE(r.err.find("--allow-empty"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(testing::spool_row_count(home(), "b"), 1);
  EXPECT_EQ(load_pulse_file(home() / kPulsesName / "b.json").entries.size(), 1u);
}

// Catches: a forget that removes a running listener's perch, drops waiting
// messages or alarms without --force, leaves the registry row or the pulse
// file behind, or says it forgot what was never there.
TEST_F(PerchToolsTest, ForgetRemovesAStoppedIdAndRefusesWhileSomethingWaits) {
  auto a = start("a");
  ASSERT_TRUE(serving("a")) << a->err();
  MurlResult r = murl({"forget", "a", "--force"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("a listener runs as 'a'"), std::string::npos) << r.err;
  EXPECT_TRUE(entry_exists(perch("a") / kReadyName));

  ASSERT_EQ(murl({"alarm", "a", "+3600", "later"}).exit_code, 0);
  a->kill();  // its registry row stays behind, as after a crash
  a->wait();
  ASSERT_EQ(murl({"send", "a", "hello"}).exit_code, 0);
  r = murl({"forget", "a"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("1 undelivered message and 1 pending alarm; --force"), std::string::npos)
      << r.err;
  EXPECT_EQ(testing::spool_row_count(home(), "a"), 1);

  r = murl({"forget", "a", "--force"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("forgot 'a': perch, pulse file")) << r.err;
  EXPECT_FALSE(entry_exists(perch("a")));
  EXPECT_FALSE(entry_exists(home() / kPulsesName / "a.json"));
  EXPECT_FALSE(entry_exists(home() / kPulsesName / "a.json.lock"));
  auto row = lookup_agent("a", home() / kMurleryName);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value());
  EXPECT_EQ(murl({"list", "--json"}).out, "[]\n");

  r = murl({"forget", "a"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("nothing is kept for 'a'"), std::string::npos) << r.err;
  // A mistyped recipient with nothing waiting goes without --force.
  ASSERT_EQ(murl({"send", "alcie", "hi"}).exit_code, 0);
  ASSERT_EQ(murl({"peek", "alcie"}).exit_code, 0);
  fs::remove(perch("alcie") / kSpoolName);
  EXPECT_EQ(murl({"forget", "alcie"}).exit_code, 0);
  EXPECT_FALSE(entry_exists(perch("alcie")));
}

// Catches: a stop request written where no listener runs (it would stop
// the next one at once), or "not running" reported as success.
TEST_F(PerchToolsTest, StopWithoutARunningListenerEndsWith1AndWritesNothing) {
  MurlResult r = murl({"stop", "nobody"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "murl stop: no listener runs as 'nobody'\n");
  EXPECT_FALSE(entry_exists(home()));

  fake_perch("dead", testing::kNeverRunningPid);
  r = murl({"stop", "dead"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_FALSE(entry_exists(perch("dead") / kStopName));

  auto a = start("a");
  ASSERT_TRUE(serving("a")) << a->err();
  fs::remove(perch("a") / kReadyName);
  ASSERT_EQ(a->wait(), 0) << a->err();
  r = murl({"stop", "a"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_FALSE(entry_exists(perch("a") / kStopName));
}

// Catches: a listener that ignores the request reported as stopped, a wait
// without a bound, or the request left to stop a later listener.
TEST_F(PerchToolsTest, StopOfAListenerThatIgnoresTheRequestEndsWith70) {
  // This test's own process owns the perch and never looks for requests.
  const std::uint32_t own = platform::current_pid();
  fake_perch("deaf", own);
  auto lock = take_perch_ownership(perch("deaf"), own, std::chrono::milliseconds(0));
  ASSERT_TRUE(lock && *lock);
  const auto before = std::chrono::steady_clock::now();
  const MurlResult r = murl({"stop", "deaf", "--wait", "1"});
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(r.exit_code, 70) << r.err;
  EXPECT_NE(r.err.find("did not stop within 1s; the stop request is withdrawn"), std::string::npos)
      << r.err;
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_FALSE(entry_exists(perch("deaf") / kStopName));
  EXPECT_TRUE(entry_exists(perch("deaf") / kReadyName));
}

}  // namespace
}  // namespace kiv
