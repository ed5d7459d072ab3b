// murl doctor, run as the real program on homes with known faults.

#include "cli/doctor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/murlery.h"
#include "common/test_support.h"
#include "murl/murl_child_test_support.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"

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

  const fs::path pulses = home() / kPulsesName;
  write(home() / kMurleryName / "gone" / kReadyName, "");
  write(home() / kMurleryName / "broken" / kSpoolName, "not a database, not at all\n");
  write(pulses / "eve.json", "[{\"epoch\": 1, ");
  write(pulses / "eve.json.damaged-1798900000", "x");
  write(pulses / "eve.json.tmp", "[]");
  fs::last_write_time(pulses / "eve.json.tmp",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  write(pulses / "fresh.json.4242.1.tmp", "[]");  // a writer at work: no fault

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
            (std::multiset<std::string>{"perch", "spool", "pulse file", "pulse file", "temporary"}))
      << r.out;
  const MurlResult text = murl({"doctor"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_NE(text.out.find("perch: the ready marker of 'gone' outlived its listener; mend: "
                          "murl forget gone"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("spool: the spool of 'broken' is damaged"), std::string::npos);
  EXPECT_TRUE(fs::exists(pulses / "eve.json.tmp"));  // it reports, it does not mend
  EXPECT_EQ(testing::lines_of(text.out).size(), 5u) << text.out;
}

// Catches: a home directory that another user may write left out of the
// report, or reported without the command that mends it.
TEST_F(DoctorTest, ReportsAHomeDirectoryThatOthersMayWrite) {
  ASSERT_EQ(murl({"send", "b", "hi"}).exit_code, 0);
  ASSERT_FALSE(testing::let_everyone_write(home() / kMurleryName));
  const MurlResult r = murl({"doctor", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const auto problems = nlohmann::json::parse(r.out).at("problems");
  ASSERT_EQ(problems.size(), 1u) << r.out;
  EXPECT_EQ(problems[0].at("check"), "home");
  EXPECT_NE(problems[0].at("problem").get<std::string>().find(kMurleryName), std::string::npos)
      << r.out;
  EXPECT_FALSE(problems[0].at("mend").get<std::string>().empty());
}

}  // namespace
}  // namespace kiv
