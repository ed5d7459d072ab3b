// murl doctor, run as the real program on homes with known faults.

#include "cli/doctor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/launch.h"
#include "common/murlery.h"
#include "common/perch_owner.h"
#include "common/relay.h"
#include "common/test_support.h"
#include "murl/murl_child_test_support.h"
#include "murl/new_alarm.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"
#include "platform/process.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using testing::MurlResult;

class DoctorTest : public testing::HomeTest {
 protected:
  DoctorTest() { fs::create_directories(scratch); }

  MurlResult murl(const std::vector<std::string>& args) const {
    return testing::run_murl(scratch, home(), args);
  }

  void write(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  const fs::path scratch = root() / "scratch";
};

// Catches: a healthy home reported as sick (or the reverse), a fault that
// goes unreported or is reported without its mend, a live writer's fresh
// temporary taken for a crash's, and a report that changes the home.
TEST_F(DoctorTest, FindsEachFaultWithItsMendAndPassesAHealthyHome) {
  ASSERT_EQ(murl({"send", "healthy", "hi"}).exit_code, 0);
  ASSERT_EQ(murl({"alarm", "healthy", "1h", "tea"}).exit_code, 0);
  MurlResult r = murl({"doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "no problems found\n");
  EXPECT_EQ(murl({"doctor", "--json"}).out, "{\"problems\":[]}\n");

  // A spool whose pages are torn inside: the quick check answers in lines.
  ASSERT_EQ(murl({"send", "torn", "hi"}).exit_code, 0);
  const fs::path torn = home() / kMurleryName / "torn" / kSpoolName;
  ASSERT_GE(fs::file_size(torn), 3u * 4096);
  {
    std::fstream file(torn, std::ios::binary | std::ios::in | std::ios::out);
    for (std::streamoff at = 4096 + 100; at < 3 * 4096; at += 7) {
      file.seekp(at);
      file.put(static_cast<char>(0xAB));
    }
  }

  const fs::path pulses = home() / kPulsesName;
  write(home() / kMurleryName / "gone" / kReadyName, "");
  write(home() / kMurleryName / "broken" / kSpoolName, "not a database, not at all\n");
  write(pulses / "eve.json", "[{\"epoch\": 1, ");
  write(pulses / "eve.json.damaged-1798900000", "x");
  write(pulses / "eve.json.tmp", "[]");
  fs::last_write_time(pulses / "eve.json.tmp",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  write(pulses / "fresh.json.4242.1.tmp", "[]");  // a writer at work: no fault
  const fs::path info_temp = home() / kMurleryName / "gone" / ".info.json.4242-1-77.tmp";
  write(info_temp, "{}");
  fs::last_write_time(info_temp, fs::file_time_type::clock::now() - std::chrono::hours(1));
  write(home() / kMurleryName / "gone" / ".info.json.4243-1-78.tmp", "{}");  // at work
  const fs::path status_temp = home() / kMurleryName / "gone" / ".status.4242-2-79.tmp";
  write(status_temp, "STATUS:gone");
  fs::last_write_time(status_temp, fs::file_time_type::clock::now() - std::chrono::hours(1));

  r = murl({"doctor", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  std::multiset<std::string> checks;
  for (const auto& problem : doc.at("problems")) {
    checks.insert(problem.at("check").get<std::string>());
    EXPECT_FALSE(problem.at("mend").get<std::string>().empty()) << problem;
    EXPECT_EQ(problem.at("problem").get<std::string>().find("healthy"), std::string::npos);
    EXPECT_EQ(problem.at("problem").get<std::string>().find("fresh"), std::string::npos);
  }
  EXPECT_EQ(checks,
            (std::multiset<std::string>{"perch", "spool", "spool", "pulse file", "pulse file",
                                        "temporary", "temporary", "temporary"}))
      << r.out;
  const MurlResult text = murl({"doctor"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_NE(text.out.find("perch: the ready marker of 'gone' outlived its listener; mend: "
                          "murl forget gone"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("spool: the spool of 'broken' is damaged"), std::string::npos);
  EXPECT_TRUE(fs::exists(pulses / "eve.json.tmp"));  // it reports, it does not mend
  EXPECT_NE(text.out.find("spool: the spool of 'torn' is damaged"), std::string::npos);
  // One line for each problem, whatever the spool's own answer holds.
  EXPECT_NE(text.out.find(".info.json.4242-1-77.tmp"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(".status.4242-2-79.tmp"), std::string::npos) << text.out;
  EXPECT_EQ(testing::lines_of(text.out).size(), 8u) << text.out;
}

// Catches: a mend that names a path inside bare single quotes, which a
// quote in the path (the home's, or one that a record names) ends: pasted
// into a shell it fails, or runs what follows the quote.
TEST_F(DoctorTest, ItsMendsAreOneShellCommandWhateverThePathHolds) {
  if (!testing::kIsPosix) GTEST_SKIP() << "the mends are commands of a POSIX shell";
  const fs::path odd_home = root() / "it's a $HOME; touch pwned";
  const fs::path pulses = odd_home / kPulsesName;
  const std::vector<fs::path> left = {
      pulses / "eve.json.tmp", pulses / "eve.json.damaged-1798900000",
      odd_home / kMurleryName / "gone" / ".info.json.4242-1-77.tmp"};
  for (const fs::path& file : left) {
    write(file, "[]");
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  const MurlResult r = testing::run_murl(scratch, odd_home, {"doctor", "--json"});
  const auto doc = nlohmann::json::parse(r.out);
  std::size_t run = 0;
  for (const auto& problem : doc.at("problems")) {
    const std::string mend = problem.at("mend").get<std::string>();
    const std::size_t command = mend.find("rm ");
    if (command == std::string::npos) continue;
    ++run;
    EXPECT_EQ(std::system(("cd " + scratch.string() + " && " + mend.substr(command)).c_str()), 0)
        << mend;
  }
  EXPECT_EQ(run, left.size()) << r.out;
  for (const fs::path& file : left) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_FALSE(fs::exists(scratch / "pwned"));
}

// Catches: a pulse file too large to be read reported with a mend that
// cannot work (every tool refuses to change such a file), or one that does
// not set it aside where the next alarm starts a file anew.
TEST_F(DoctorTest, APulseFileTooLargeToBeReadIsSetAsideByItsMend) {
  const fs::path pulse = home() / kPulsesName / "big.json";
  ASSERT_EQ(murl({"alarm", "big", "1h", "tea"}).exit_code, 0);
  save_pulse_file(pulse, {{1, std::string(kPulseFileMaxBytes, 'm')}});
  ASSERT_GT(fs::file_size(pulse), kPulseFileMaxBytes);
  MurlResult r = murl({"doctor", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const auto problems = nlohmann::json::parse(r.out).at("problems");
  ASSERT_EQ(problems.size(), 1u) << r.out;
  EXPECT_EQ(problems[0].at("check"), "pulse file");
  const std::string mend = problems[0].at("mend").get<std::string>();
  EXPECT_NE(mend.find("big.json.damaged-"), std::string::npos) << mend;
  EXPECT_EQ(mend.find("murl cancel"), std::string::npos) << mend;
  if (!testing::kIsPosix) return;  // the mend is a command of a POSIX shell
  const std::size_t command = mend.find(": mv ");
  ASSERT_NE(command, std::string::npos) << mend;
  ASSERT_EQ(std::system(mend.substr(command + 2).c_str()), 0) << mend;
  r = murl({"alarm", "big", "1h", "tea"});
  EXPECT_EQ(r.exit_code, 0) << mend << "\n" << r.err;
  r = murl({"doctor", "--json"});
  const auto after = nlohmann::json::parse(r.out).at("problems");
  ASSERT_EQ(after.size(), 1u) << r.out;
  EXPECT_NE(after[0].at("problem").get<std::string>().find("big.json.damaged-"), std::string::npos)
      << r.out;
}

// Catches: a running bridge's status read by the doctor with no bound and
// through a link, as murl list never reads it: a FIFO in its place held the
// doctor for ever, and a link's target was taken for the bridge's word.
TEST_F(DoctorTest, ReadsTheBridgesStatusOnlyAsItsOwnRegularFile) {
  if (!testing::kIsPosix) GTEST_SKIP() << "makes a FIFO and a link";
  const fs::path perch = perch_dir(std::string(kBridgeId));
  fs::create_directories(perch);
  // This process holds the bridge's lock: a bridge runs, as far as any
  // tool can tell.
  auto lock = take_perch_ownership(perch, platform::current_pid(), std::chrono::seconds(0));
  ASSERT_TRUE(lock && *lock);
  BridgeStatus no_server;
  no_server.host = "desk9";
  const std::string unconnected = bridge_status_text(no_server);
  write(root() / "elsewhere", unconnected);
  const auto bridge_findings = [&] {
    const MurlResult r = murl({"doctor", "--json"});
    const auto doc = nlohmann::json::parse(r.out);
    std::vector<std::string> found;
    for (const auto& finding : doc.at("problems")) {
      if (finding.at("check") == "bridge") found.push_back(finding.at("problem"));
    }
    return found;
  };
  const fs::path status = status_in(perch);
  const struct {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> findings;
  } cases[] = {
      {"its own file",
       [&] { write(status, unconnected); },
       {"the bridge of desk9 reaches no NATS server"}},
      {"a FIFO", [&] { ASSERT_FALSE(testing::make_fifo(status)); }, {}},
      {"a link", [&] { fs::create_symlink(root() / "elsewhere", status); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(status);
    c.make();
    EXPECT_EQ(bridge_findings(), c.findings);
  }
}

// Catches: a directory of the home or a perch that another user may write
// left out of the report, or reported without the command that mends it.
TEST_F(DoctorTest, ReportsADirectoryOfTheHomeOrAPerchThatOthersMayWrite) {
  const struct {
    fs::path below_home;
    std::string check;
  } cases[] = {
      {kMurleryName, "home"},
      {kPulsesName, "home"},
      {platform::path_from_utf8(kMurleryName) / "b", "perch"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path own_home = root() / platform::path_from_utf8("home-" + std::to_string(i));
    testing::ScopedEnv kiv_home("KIV_HOME", own_home.string());
    ASSERT_EQ(testing::run_murl(scratch, own_home, {"send", "b", "hi"}).exit_code, 0);
    ASSERT_EQ(testing::run_murl(scratch, own_home, {"alarm", "b", "1h", "tea"}).exit_code, 0);
    ASSERT_FALSE(testing::let_everyone_write(own_home / cases[i].below_home));
    const MurlResult r = testing::run_murl(scratch, own_home, {"doctor", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const auto problems = nlohmann::json::parse(r.out).at("problems");
    ASSERT_EQ(problems.size(), 1u) << r.out;
    EXPECT_EQ(problems[0].at("check"), cases[i].check) << r.out;
    EXPECT_NE(problems[0].at("problem").get<std::string>().find(
                  platform::path_to_utf8(cases[i].below_home.filename())),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(problems[0].at("mend").get<std::string>().empty());
  }
}

// Catches: a plug-in record or a hand-off program that would keep every
// listener from handing off (or start a program that others may replace)
// passed as healthy, a healthy one reported, or a finding without its mend.
TEST_F(DoctorTest, ChecksThePlugInRecordAndTheProgramAHandOffWouldStart) {
  const fs::path record = root() / ".claude" / "plugins" / "installed_plugins.json";
  const auto naming = [](const fs::path& dir) {
    nlohmann::json doc;
    doc["plugins"]["kiv@rostra"] = nlohmann::json::array({{{"installPath", dir}}});
    return doc.dump();
  };
  const auto program_in = [](const fs::path& dir) {
    return dir / platform::path_from_utf8(kListenerProgramName);
  };
  const auto install = [&](const fs::path& dir) {
    fs::create_directories(dir);
    fs::copy_file(testing::built_program("child_helper"), program_in(dir),
                  fs::copy_options::overwrite_existing);
  };
  struct Case {
    std::string name;
    std::function<std::string()> arrange;  // the record's text
    std::string check;                     // "" when nothing is wrong
    std::string problem_part;
    std::string mend_part;
  };
  std::vector<Case> cases = {
      {"a program of the user's own",
       [&] {
         install(root() / "good");
         return naming(root() / "good");
       },
       "", "", ""},
      {"other plug-ins only",
       [] { return R"({"plugins": {"other@market": [{"installPath": "/x"}]}})"; }, "", "", ""},
      {"not JSON", [] { return "{\"plugins\": "; }, "plug-in record", "is not JSON",
       "install the plug-in again"},
      {"a relative install path", [&] { return naming("relative/dir"); }, "plug-in record",
       "not absolute", "install the plug-in again"},
      {"no program there", [&] { return naming(root() / "empty"); }, "hand-off",
       "where no program is", "install the plug-in again"},
      {"a directory in its place",
       [&] {
         fs::create_directories(program_in(root() / "dir"));
         return naming(root() / "dir");
       },
       "hand-off", "is not a program you may run", "remove the directory"},
      {"a program others may replace",
       [&] {
         install(root() / "open");
         EXPECT_FALSE(testing::let_everyone_write(program_in(root() / "open")));
         return naming(root() / "open");
       },
       "hand-off", "a hand-off would start", ""},
      {"a directory above the program that others may write",
       [&] {
         install(root() / "shared" / "kiv");
         EXPECT_FALSE(testing::let_everyone_write(root() / "shared"));
         return naming(root() / "shared" / "kiv");
       },
       "hand-off", "lies in", ""},
  };
  if (testing::kIsPosix) {
    cases.push_back({"a file that may not be run",
                     [&] {
                       install(root() / "plain");
                       fs::permissions(program_in(root() / "plain"),
                                       fs::perms::owner_read | fs::perms::owner_write);
                       return naming(root() / "plain");
                     },
                     "hand-off", "is not a program you may run", "chmod u+x"});
  }
  for (const Case& c : cases) {
    write(record, c.arrange());
    const MurlResult r = murl({"doctor", "--json"});
    const auto problems = nlohmann::json::parse(r.out).at("problems");
    if (c.check.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.out << r.err;
      EXPECT_TRUE(problems.empty()) << c.name << "\n" << r.out;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.err;
    ASSERT_EQ(problems.size(), 1u) << c.name << "\n" << r.out;
    EXPECT_EQ(problems[0].at("check"), c.check) << c.name;
    const std::string problem = problems[0].at("problem").get<std::string>();
    const std::string mend = problems[0].at("mend").get<std::string>();
    EXPECT_NE(problem.find(c.problem_part), std::string::npos) << c.name << ": " << problem;
    EXPECT_NE(mend.find(c.mend_part), std::string::npos) << c.name << ": " << mend;
    EXPECT_FALSE(mend.empty()) << c.name;
  }
}

}  // namespace
}  // namespace kiv
