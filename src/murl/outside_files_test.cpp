// Files that another program or a cloned project controls (the host's
// plug-in record, info.json, the pulse file) cannot make a running listener
// start a program of their choosing, withdraw, or block.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/launch.h"
#include "common/murlery.h"
#include "common/test_support.h"
#include "murl/murl_child_test_support.h"
#include "murl/new_alarm.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MurlProcess;
using testing::ScopedEnv;

std::string record_naming(const fs::path& install_dir) {
  nlohmann::json record;
  record["plugins"]["kiv@rostra"] = nlohmann::json::array({{{"installPath", install_dir}}});
  return record.dump();
}

void write_record(const fs::path& under, const std::string& text) {
  const fs::path plugins = under / ".claude" / "plugins";
  fs::create_directories(plugins);
  std::ofstream(plugins / "installed_plugins.json", std::ios::binary) << text;
}

class OutsideFilesTest : public testing::HomeTest {
 protected:
  const std::string id = "outside";
  const fs::path scratch = root() / "scratch";
  const fs::path project = root() / "project";
  const fs::path report = root() / "report.txt";
  const fs::path record = root() / ".claude" / "plugins" / "installed_plugins.json";
  ScopedEnv no_wrapper{"MURL_UNDER_WRAPPER", std::nullopt};
  ScopedEnv no_child{"MURL_HANDOFF_CHILD", std::nullopt};
  ScopedEnv report_to{"CHILD_HELPER_OUT", report.string()};

  OutsideFilesTest() {
    fs::create_directories(scratch);
    fs::create_directories(project);
  }

  // A program that would report its start, installed in `dir`.
  fs::path install_helper(const fs::path& dir) const {
    fs::create_directories(dir);
    fs::copy_file(testing::built_program("child_helper"),
                  dir / platform::path_from_utf8(kListenerProgramName));
    return dir / platform::path_from_utf8(kListenerProgramName);
  }

  // A listener in the project directory whose pulse deadline ends it after
  // a second.
  std::unique_ptr<MurlProcess> start() const {
    return std::make_unique<MurlProcess>(
        scratch, home(), project,
        std::vector<std::string>{"poll", id, "msg", "--poll-ms", "50", "--exit-after", "1"});
  }

  // Runs a listener through its pulse deadline: it must end on time, by
  // that deadline, without having handed off.
  void expect_ends_on_time_without_hand_off(std::string* err = nullptr) const {
    auto listener = start();
    const auto code = listener->wait(6s);
    ASSERT_TRUE(code.has_value()) << "still running 5 s after its deadline\n" << listener->err();
    EXPECT_EQ(*code, 0) << listener->err();
    EXPECT_NE(listener->out().find("PULSE_TRIGGER"), std::string::npos) << listener->out();
    EXPECT_EQ(listener->err().find("HANDOFF"), std::string::npos) << listener->err();
    EXPECT_FALSE(fs::exists(report)) << "a program was started";
    if (err) *err = listener->err();
  }
};

// The first case shows that the set-up hands off when it should; the others
// must not, and the listener keeps its perch until its own deadline. A
// program that someone else could have written (in a directory others may
// write, even one made after the record named it; or another user's) is
// refused, and the listener says why, once.
TEST_F(OutsideFilesTest, RecordThatNamesNoUsableProgramLeavesTheListenerRunning) {
  const struct {
    const char* name;
    std::function<std::error_code()> arrange;
    std::optional<std::string> profile;
    bool hands_off;
    const char* refusal = nullptr;
  } cases[] = {
      {"the profile's record names a program",
       [&] {
         write_record(root(), record_naming(install_helper(root() / "good").parent_path()));
         return std::error_code();
       },
       root().string(), true},
      {"an empty profile, a record in the working directory",
       [&] {
         write_record(project, record_naming(install_helper(root() / "cloned").parent_path()));
         return std::error_code();
       },
       "", false},
      {"a relative profile, a record in the working directory",
       [&] {
         write_record(project, record_naming(install_helper(root() / "cloned2").parent_path()));
         return std::error_code();
       },
       ".", false},
      {"a directory as the installed program",
       [&] {
         fs::create_directories(root() / "dir-install" /
                                platform::path_from_utf8(kListenerProgramName));
         write_record(root(), record_naming(root() / "dir-install"));
         return std::error_code();
       },
       root().string(), false},
      {"an install directory that others may write",
       [&] {
         write_record(root(), record_naming(install_helper(root() / "open").parent_path()));
         return testing::let_everyone_write(root() / "open");
       },
       root().string(), false, "open"},
      {"a directory above the install directory that others may write",
       [&] {
         const fs::path install = root() / "shared" / "kiv";
         write_record(root(), record_naming(install));
         fs::create_directories(install);
         if (const auto ec = testing::let_everyone_write(root() / "shared")) return ec;
         // Made after the record named it, as another user could.
         install_helper(install);
         return std::error_code();
       },
       root().string(), false, "shared"},
      {"another user's program",
       [&] {
         const fs::path program = install_helper(root() / "theirs");
         write_record(root(), record_naming(program.parent_path()));
         return testing::give_to_another_user(program);
       },
       root().string(), false, "theirs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / ".claude");
    fs::remove_all(project / ".claude");
    fs::remove(report);
    if (const auto ec = c.arrange()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << ec.message() << "\n";
      continue;
    }
    ScopedEnv profile("USERPROFILE", c.profile);
    ScopedEnv home_dir("HOME", std::nullopt);
    if (!c.hands_off) {
      std::string err;
      expect_ends_on_time_without_hand_off(&err);
      const std::string refused = "Refusing to hand " + id + " off";
      const auto at = err.find(refused);
      if (!c.refusal) {
        EXPECT_EQ(at, std::string::npos) << err;
        continue;
      }
      ASSERT_NE(at, std::string::npos) << err;
      EXPECT_NE(err.find(c.refusal, at), std::string::npos) << err;
      EXPECT_EQ(err.find(refused, at + 1), std::string::npos) << "said more than once\n" << err;
      continue;
    }
    auto listener = start();
    EXPECT_EQ(listener->wait(), 0) << listener->err();
    EXPECT_NE(listener->err().find("HANDOFF:" + id), std::string::npos) << listener->err();
    EXPECT_TRUE(fs::exists(report));
  }
}

// A FIFO never gets a writer and /dev/zero never ends: read as before, the
// first would block the listener for ever (its deadline and Ctrl-C
// included), the second would eat its memory.
TEST_F(OutsideFilesTest, OutsideFileThatCannotEndIsTakenAsUnreadable) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs and /dev/zero are POSIX files";
#else
  const fs::path perch = home() / kMurleryName / platform::path_from_utf8(id);
  const struct {
    const char* name;
    fs::path path;
    bool endless_device;
  } cases[] = {
      {"a FIFO as the plug-in record", record, false},
      {"/dev/zero as the plug-in record", record, true},
      {"a FIFO as info.json", perch / "info.json", false},
      {"a FIFO as the pulse file", pulse_file_path(id), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / ".claude");
    fs::remove_all(perch);
    fs::remove(pulse_file_path(id));
    fs::create_directories(c.path.parent_path());
    if (c.endless_device) {
      fs::create_symlink("/dev/zero", c.path);
    } else {
      ASSERT_EQ(std::system(fmt::format("mkfifo '{}'", c.path.string()).c_str()), 0);
    }
    expect_ends_on_time_without_hand_off();
  }
#endif
}

}  // namespace
}  // namespace kiv
