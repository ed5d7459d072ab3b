// Links planted where the listener's own files belong (in its perch, its
// pulse file, the registry) never make it write, truncate, chmod or delete
// what they lead to: each is replaced by a file of its own, with a warn line.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/murlery.h"
#include "common/test_support.h"
#include "murl/murl_child_test_support.h"
#include "murl/new_alarm.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"
#include "platform/process.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MurlProcess;

class PlantedLinksTest : public testing::HomeTest {
 protected:
  const std::string id = "planted";
  const fs::path scratch = root() / "scratch";
  const fs::path elsewhere = root() / "elsewhere";
  const fs::path murlery = home() / kMurleryName;
  const fs::path perch = murlery / platform::path_from_utf8(id);
  const fs::path pulses = home() / kPulsesName;

  PlantedLinksTest() {
    fs::create_directories(scratch);
    fs::create_directories(elsewhere);
    // The directories are the user's own, as a first start makes them.
    const auto made = testing::run_murl(scratch, home(), {"alarm", id, "+1h", "made"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    fs::create_directories(perch);
    fs::permissions(perch, fs::perms::owner_all);
  }
};

// Catches: status, the markers, info.json, the lock, the stores and the
// pulse file written through a link (the file it led to rewritten and made
// owner-only), and an inbox that is a link losing the *.msg files of the
// directory it leads to.
TEST_F(PlantedLinksTest, AListenerReplacesEachLinkAndLeavesWhatItLedTo) {
  const struct {
    fs::path place;
    bool directory;
  } cases[] = {
      {perch / kStatusName, false},
      {perch / kReadyName, false},
      {perch / kIdleReadyName, false},
      {idle_ready_kept_in(perch), false},
      {perch / kHasMessagesName, false},
      {perch / kInfoName, false},
      {perch / kOwnerLockName, false},
      {perch / kSpoolName, false},
      {murlery / kRegistryName, false},
      {perch / kInboxName, true},
      {pulse_file_in(pulses, id), false},
      {pulse_lock_path(pulse_file_in(pulses, id)), false},
  };
  std::vector<fs::path> victims;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path victim = elsewhere / platform::path_from_utf8("victim" + std::to_string(i));
    if (cases[i].directory) {
      fs::create_directories(victim);
      std::ofstream(victim / "theirs.msg") << "precious\n";
    } else {
      std::ofstream(victim, std::ios::binary) << "precious\n";
    }
    fs::permissions(victim, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    fs::remove(cases[i].place);
    if (const auto ec = testing::make_symlink(victim, cases[i].place)) {
      if (ec == std::errc::not_supported) GTEST_SKIP() << "no symbolic link can be made here";
      FAIL() << ec.message();
    }
    victims.push_back(victim);
  }
  {
    MurlProcess listener(scratch, home(), scratch,
                         {"poll", id, "msg", "--poll-ms", "50", "--exit-after", "2"});
    ASSERT_TRUE(listener.wait_for_err("READY:" + id)) << listener.err();
    const auto sent = testing::run_murl(scratch, home(), {"send", id, "hello"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_EQ(listener.wait(10s), 0) << listener.err();
    EXPECT_NE(listener.out().find("hello"), std::string::npos) << listener.out();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const std::string place = platform::path_to_utf8(cases[i].place);
      EXPECT_NE(listener.err().find("Replaced a link that stood where the system's own file "
                                    "belongs: " +
                                    place),
                std::string::npos)
          << place << "\n"
          << listener.err();
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(platform::path_to_utf8(cases[i].place));
    const fs::path& victim = victims[i];
    const fs::path content = cases[i].directory ? victim / "theirs.msg" : victim;
    EXPECT_EQ(testing::slurp(content), "precious\n");
    EXPECT_EQ(fs::status(victim).permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(cases[i].place)));
  }
}

// Catches: a pulse temporary under a name that another user can predict
// ("<name>.<pid>.<n>.tmp"), opened through a link planted under that name:
// the alarms were written into the file it led to.
TEST_F(PlantedLinksTest, PulseTemporariesCannotBePlantedBeforehand) {
  const fs::path pulse_file = pulse_file_in(pulses, id);
  const fs::path victim = elsewhere / "victim";
  std::ofstream(victim, std::ios::binary) << "precious\n";
  const std::string name = platform::path_to_utf8(pulse_file.filename());
  for (int n = 0; n < 64; ++n) {
    const fs::path guess = pulses / platform::path_from_utf8(fmt::format(
                                        "{}.{}.{}.tmp", name, platform::current_pid(), n));
    if (const auto ec = testing::make_symlink(victim, guess)) {
      if (ec == std::errc::not_supported) GTEST_SKIP() << "no symbolic link can be made here";
      FAIL() << ec.message();
    }
  }
  for (int i = 0; i < 3; ++i) create_alarm(id, now_secs() + 3600 + i, "later");
  EXPECT_EQ(testing::slurp(victim), "precious\n");
  EXPECT_NE(testing::slurp(pulse_file).find("later"), std::string::npos);
}

}  // namespace
}  // namespace kiv
