#include "common/launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "common/test_support.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

void touch(const fs::path& p) { std::ofstream(p).put('x'); }

// A file the user may run, as an installed program is.
void touch_program(const fs::path& p) {
  touch(p);
  fs::permissions(p, fs::perms::owner_all);
}

// The host's record naming `install_dir` as the toolkit's only installation.
std::string record_for(const fs::path& install_dir) {
  nlohmann::json record;
  record["version"] = 2;
  record["plugins"]["other@market"] = nlohmann::json::array({{{"installPath", "/elsewhere"}}});
  record["plugins"]["kiv@rostra"] = nlohmann::json::array({{{"installPath", install_dir}}});
  return record.dump(2);
}

class ListenerLookup : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv profile{"USERPROFILE", dir.path().string()};
  ScopedEnv home{"HOME", std::nullopt};

  // Writes the host's plug-in record below `profile_dir`.
  static void write_record(const fs::path& profile_dir, const std::string& text) {
    const fs::path plugins = profile_dir / ".claude" / "plugins";
    fs::create_directories(plugins);
    std::ofstream(plugins / "installed_plugins.json", std::ios::binary) << text;
  }

  // A fresh install directory, with the listener program in it.
  fs::path installed(const std::string& name) const {
    const fs::path install = dir.path() / platform::path_from_utf8(name);
    fs::create_directories(install);
    touch_program(install / platform::path_from_utf8(kListenerProgramName));
    return install;
  }
};

TEST_F(ListenerLookup, ProfileWithoutHostSettingsGivesNone) {
  EXPECT_EQ(find_listener_exe(), std::nullopt);
}

TEST_F(ListenerLookup, FindsTheProgramOnceItIsInstalled) {
  const fs::path install = dir.path() / "install";
  fs::create_directories(install);
  write_record(dir.path(), record_for(install));
  EXPECT_EQ(find_listener_exe(), std::nullopt);
  touch_program(install / platform::path_from_utf8(kListenerProgramName));
  EXPECT_EQ(find_listener_exe(), install / platform::path_from_utf8(kListenerProgramName));
}

// Starting anything else would fail every hand-off after the listener had
// withdrawn: only a regular file the user may run is the installed program.
TEST_F(ListenerLookup, OnlyAProgramTheUserMayRunIsInstalled) {
  const fs::path install = dir.path() / "install";
  fs::create_directories(install);
  write_record(dir.path(), record_for(install));
  const fs::path program = install / platform::path_from_utf8(kListenerProgramName);
  fs::create_directory(program);
  EXPECT_EQ(find_listener_exe(), std::nullopt) << "a directory";
  fs::remove(program);
  touch(program);
#ifndef _WIN32  // Windows knows no execute permission
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(find_listener_exe(), std::nullopt) << "a file without execute permission";
#endif
  fs::permissions(program, fs::perms::owner_all);
  EXPECT_EQ(find_listener_exe(), program);
}

// A relative install path would be taken in the working directory: a cloned
// project could then name a program of its own.
TEST_F(ListenerLookup, RelativeInstallPathNamesNothing) {
  installed("install");
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  write_record(dir.path(), record_for("install"));
  const auto found = find_listener_exe();
  write_record(dir.path(), record_for("./install"));
  const auto found_dot = find_listener_exe();
  fs::current_path(saved);
  EXPECT_EQ(found, std::nullopt);
  EXPECT_EQ(found_dot, std::nullopt);
}

// Each record below has a real installation within reach, so a lookup that
// reads past the first installation or tolerates a wrong type finds it.
TEST_F(ListenerLookup, RecordsWithoutUsableFirstInstallationGiveNone) {
  const std::string path = nlohmann::json(installed("install").string()).dump();
  const std::string cases[] = {
      R"({"plugins": {"kiv@rostra": []}})",
      R"({"plugins": {"kiv@rostra": [{"version": "1"}, {"installPath": )" + path + "}]}}",
      R"({"plugins": {"kiv@rostra": [{"installPath": 7}, {"installPath": )" + path + "}]}}",
      R"({"plugins": {"kiv@rostra": [[{"installPath": )" + path + "}]]}}",
      R"({"plugins": {"kiv@rostra": {"installPath": )" + path + "}}}",
      R"({"plugins": {"kiv@other": [{"installPath": )" + path + "}]}}",
      R"({"plugins": [{"kiv@rostra": [{"installPath": )" + path + "}]}]}",
      R"({"kiv@rostra": [{"installPath": )" + path + "}]}",
      R"([{"plugins": {"kiv@rostra": [{"installPath": )" + path + "}]}}]",
      R"({"plugins": {"kiv@rostra": [{"installPath": )" + path + "}]}",  // cut short
      "{\"plugins\": {\"kiv@rostra\": [{\"installPath\": " + path + ", \"x\": \"\xff\"}]}}",
  };
  for (const std::string& text : cases) {
    write_record(dir.path(), text);
    EXPECT_EQ(find_listener_exe(), std::nullopt) << text;
  }
  write_record(dir.path(), record_for(dir.path() / "install"));
  EXPECT_EQ(find_listener_exe(),
            dir.path() / "install" / platform::path_from_utf8(kListenerProgramName));
}

TEST_F(ListenerLookup, HomeStandsInOnlyForAnUnsetProfile) {
  if (!testing::kIsPosix) GTEST_SKIP() << "only POSIX takes HOME for a missing profile";
  const TempDir home_dir;
  write_record(home_dir.path(), record_for(installed("install")));
  ScopedEnv set_home("HOME", home_dir.path().string());
  EXPECT_EQ(find_listener_exe(), std::nullopt);  // the profile has no record

  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(find_listener_exe(),
            dir.path() / "install" / platform::path_from_utf8(kListenerProgramName));
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(find_listener_exe(), std::nullopt);
}

// An empty profile made the record's path relative, so the working directory
// (a project) could name the program to start. It counts as unset.
TEST_F(ListenerLookup, EmptyProfileCountsAsUnset) {
  const fs::path saved = fs::current_path();
  fs::current_path(dir.path());  // a record here, as a cloned project may hold
  write_record(dir.path(), record_for(installed("install")));
  const TempDir home_dir;
  write_record(home_dir.path(), record_for(installed("home-install")));
  const struct {
    const char* name;
    std::optional<std::string> profile;
    std::optional<std::string> home;
    std::optional<fs::path> found;
  } cases[] = {
      {"empty profile, no home", "", std::nullopt, std::nullopt},
      {"empty profile, empty home", "", "", std::nullopt},
      {"no profile, empty home", std::nullopt, "", std::nullopt},
#ifndef _WIN32
      {"empty profile, home", "", home_dir.path().string(),
       dir.path() / "home-install" / platform::path_from_utf8(kListenerProgramName)},
#endif
  };
  std::vector<std::optional<fs::path>> found;
  for (const auto& c : cases) {
    ScopedEnv profile_value("USERPROFILE", c.profile);
    ScopedEnv home_value("HOME", c.home);
    found.push_back(find_listener_exe());
  }
  fs::current_path(saved);
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i], cases[i].found) << cases[i].name;
  }
}

// A directory whose name is not valid UTF-8 holds a good record; naming it
// through either variable still finds nothing.
TEST_F(ListenerLookup, ProfileThatIsNotUtf8NamesNothing) {
  const std::string bad_text =
      dir.path().string() + "/profile" + std::string(testing::kNotValidText);
  const fs::path bad_dir = bad_text;
  write_record(bad_dir, record_for(installed("install")));
  {
    ScopedEnv bad_profile("USERPROFILE", bad_text);
    EXPECT_EQ(find_listener_exe(), std::nullopt);
  }
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  ScopedEnv bad_home("HOME", bad_text);
  EXPECT_EQ(find_listener_exe(), std::nullopt);
}

TEST(SameExecutable, ComparesComponentsThenCanonicalForms) {
  const TempDir dir;
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  touch(a);
  touch(b);
  const fs::path missing = dir.path() / "missing";
  struct Case {
    fs::path left, right;
    bool same;
  };
  std::vector<Case> cases = {
      {a, a, true},
      {dir.path() / "." / "a", a, true},
      {a, b, false},
      {missing, a, false},
      {a, missing, false},
      {missing, missing, true},  // equal as written, though unresolvable
      {missing, dir.path() / "also_missing", false},
  };
  // POSIX resolves ".." after the entry before it, which must exist;
  // Windows takes ".." away by the spelling alone.
  if (testing::kIsPosix) cases.push_back({missing / ".." / "a", a, false});
  std::error_code no_link;
  fs::create_symlink(a, dir.path() / "link", no_link);
  if (!no_link) cases.push_back({dir.path() / "link", a, true});
  for (const auto& c : cases) {
    EXPECT_EQ(same_executable(c.left, c.right), c.same) << c.left << " vs " << c.right;
  }
  if (no_link) {
    GTEST_SKIP() << "the row of a symbolic link: none can be made here: " << no_link.message();
  }
}

TEST_F(ListenerLookup, RunningProgramIsNoRespawnTarget) {
  const auto own = platform::current_exe_path();
  ASSERT_TRUE(own);
  const fs::path install = dir.path() / "install";
  fs::create_directories(install);
  // Only a link makes the installed program this very one.
  std::error_code no_link;
  fs::create_symlink(*own, install / platform::path_from_utf8(kListenerProgramName), no_link);
  if (no_link) GTEST_SKIP() << "no symbolic link can be made here: " << no_link.message();
  for (const fs::path& written : {install, install / "."}) {
    write_record(dir.path(), record_for(written));
    ASSERT_TRUE(find_listener_exe()) << written;
    EXPECT_EQ(respawn_target_exe(), std::nullopt) << written;
  }
}

TEST_F(ListenerLookup, OtherInstalledProgramIsTheRespawnTarget) {
  EXPECT_EQ(respawn_target_exe(), std::nullopt);  // no record at all
  const fs::path install = installed("install");
  write_record(dir.path(), record_for(install));
  EXPECT_EQ(respawn_target_exe(), install / platform::path_from_utf8(kListenerProgramName));
}

// A listener keeps what it found between passes; these are the changes that
// it must still see at the next look.
class KeptListenerLookup : public ListenerLookup {
 protected:
  ListenerExeLookup lookup;

  // Moves the modification time of `p` into the past, so that the look
  // after it may take the file as settled.
  static void age(const fs::path& p) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(10));
  }
  fs::path record() const { return dir.path() / ".claude" / "plugins" / "installed_plugins.json"; }
};

TEST_F(KeptListenerLookup, SeesARecordRewrittenAfterASettledLook) {
  write_record(dir.path(), record_for(dir.path() / "nothing-here"));
  age(record());
  EXPECT_EQ(respawn_target_exe(lookup), std::nullopt);
  EXPECT_EQ(respawn_target_exe(lookup), std::nullopt);
  const fs::path install = installed("install");
  write_record(dir.path(), record_for(install));
  EXPECT_EQ(respawn_target_exe(lookup), install / platform::path_from_utf8(kListenerProgramName));
}

TEST_F(KeptListenerLookup, SeesARewriteThatKeepsSizeAndModificationTime) {
  // Two records of one size; the second is written within the same file
  // time step as the first, so its stamp may be the first one's.
  const fs::path missing = dir.path() / "install-a";
  const fs::path install = installed("install-b");
  write_record(dir.path(), record_for(missing));
  const auto written = fs::last_write_time(record());
  EXPECT_EQ(respawn_target_exe(lookup), std::nullopt);
  write_record(dir.path(), record_for(install));
  fs::last_write_time(record(), written);
  EXPECT_EQ(respawn_target_exe(lookup), install / platform::path_from_utf8(kListenerProgramName));
}

TEST_F(KeptListenerLookup, SeesTheProgramArriveOrBecomeStartable) {
  const fs::path install = dir.path() / "install";
  fs::create_directories(install);
  write_record(dir.path(), record_for(install));
  age(record());
  EXPECT_EQ(respawn_target_exe(lookup), std::nullopt) << "no program yet";
  const fs::path program = install / platform::path_from_utf8(kListenerProgramName);
  touch(program);
#ifndef _WIN32  // Windows knows no execute permission
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  age(program);
  EXPECT_EQ(respawn_target_exe(lookup), std::nullopt) << "not startable yet";
  // Permissions change no modification time.
  fs::permissions(program, fs::perms::owner_all);
#endif
  EXPECT_EQ(respawn_target_exe(lookup), program);
}

// Lines of a helper report that start with `tag` and a blank, without them.
std::vector<std::string> tagged(const std::string& report, const std::string& tag) {
  std::vector<std::string> values;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(tag + " ", 0) == 0) values.push_back(line.substr(tag.size() + 1));
  }
  return values;
}

// Open descriptors of this process by number, with what each names.
std::map<int, fs::path> open_fds() {
  std::map<int, fs::path> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fds[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path(), ec);
  }
  return fds;
}

class ChildLaunch : public ::testing::Test {
 protected:
  TempDir dir;
  const fs::path helper = testing::built_program("child_helper");
  const fs::path out = dir.path() / "report.txt";

  // Runs the helper with `--out <report>` and `args`; gives its exit code.
  int run_helper(std::vector<std::string> args, const std::vector<EnvPair>& env = {}) {
    args.insert(args.begin(), {"--out", out.string()});
    auto code = run_child_and_wait(helper, args, env);
    EXPECT_TRUE(code) << code.error();
    return code ? *code : -1;
  }
  std::string report() const { return testing::slurp(out); }
};

TEST_F(ChildLaunch, ExitCodeOfTheChildComesBack) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  std::vector<Case> cases = {{{}, 0}, {{"--exit", "3"}, 3}, {{"--exit", "42"}, 42}};
  // A child ended by a POSIX signal: 128 and its number.
  if (testing::kIsPosix) {
    cases.push_back({{"--kill-self", "9"}, 137});  // SIGKILL
    cases.push_back({{"--kill-self", std::to_string(SIGTERM)}, 143});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(run_helper(c.args), c.code) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(tagged(report(), "ARG").empty());  // the child really ran
  }
}

TEST_F(ChildLaunch, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "poll", "abc", "listen", "--live", R"(two  words "quoted" \end\)", "", "$HOME *"};
  ASSERT_EQ(run_helper(args), 0);
  std::vector<std::string> expected = {helper.string(), "--out", out.string()};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(tagged(report(), "ARG"), expected);
}

TEST_F(ChildLaunch, ListedEnvironmentIsTheWholeEnvironment) {
  ASSERT_TRUE(platform::get_env("PATH"));
  const std::vector<EnvPair> env = {{"MURL_HANDOFF_CHILD", "1"},
                                    {"KIV_TRAMPOLINE_GUARD", "1"},
                                    {"WITH_EQUALS", "a=b"},
                                    {"EMPTY", ""},
                                    {"murl_handoff_child", "lower"}};
  ASSERT_EQ(run_helper({}, env), 0);
  std::vector<std::string> expected;
  for (const auto& [name, value] : env) expected.push_back(name + "=" + value);
  EXPECT_EQ(testing::comparable_environment(tagged(report(), "ENV")),
            testing::comparable_environment(expected));
}

TEST_F(ChildLaunch, EmptyEnvironmentListHandsOnOurs) {
  ScopedEnv probe("KIV_LAUNCH_PROBE", "inherited value");
  ASSERT_EQ(run_helper({}), 0);
  std::vector<std::string> expected;
  for (const auto& [name, value] : platform::environment()) expected.push_back(name + "=" + value);
  EXPECT_EQ(testing::comparable_environment(tagged(report(), "ENV")),
            testing::comparable_environment(expected));
}

// A descriptor opened through fopen lacks close-on-exec; the launch must
// still keep it from the child, and hand on the standard streams as they are.
TEST_F(ChildLaunch, OnlyStandardStreamsReachTheChild) {
  if (!testing::kIsPosix) GTEST_SKIP() << "lists POSIX file descriptors through /proc";
  const fs::path secret = dir.path() / "secret.txt";
  std::FILE* file = std::fopen(secret.string().c_str(), "w");
  ASSERT_NE(file, nullptr);
  const auto parent_fds = open_fds();
  const fs::path secret_target = fs::canonical(secret);

  const int code = run_helper({"--fds"});
  std::fclose(file);
  ASSERT_EQ(code, 0);

  bool parent_has_secret = false;
  for (const auto& [fd, target] : parent_fds) parent_has_secret |= target == secret_target;
  ASSERT_TRUE(parent_has_secret);
  for (const std::string& line : tagged(report(), "FD")) {
    const auto blank = line.find(' ');
    const int fd = std::stoi(line.substr(0, blank));
    const fs::path target = line.substr(blank + 1);
    if (fd <= 2) {
      EXPECT_EQ(target, parent_fds.at(fd)) << line;
    } else {
      // Only the child's own listing of its descriptors may remain.
      EXPECT_EQ(target.filename(), "fd") << line;
    }
  }
  const auto standard_fds = std::count_if(parent_fds.begin(), parent_fds.end(),
                                          [](const auto& fd) { return fd.first <= 2; });
  EXPECT_EQ(tagged(report(), "FD").size(), static_cast<std::size_t>(standard_fds) + 1);
}

TEST_F(ChildLaunch, ProgramThatCannotStartGivesErrorText) {
  if (!testing::kIsPosix) GTEST_SKIP() << "texts of the POSIX launch; WindowsLaunch has its own";
  fs::create_directories(dir.path() / "a_directory");
  touch(dir.path() / "not_executable");
  const struct {
    fs::path exe;
    std::errc err;
  } cases[] = {
      {dir.path() / "missing", std::errc::no_such_file_or_directory},
      {dir.path() / "a_directory", std::errc::permission_denied},
      {dir.path() / "not_executable", std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    const auto result = run_child_and_wait(c.exe, {"poll"}, {});
    ASSERT_FALSE(result) << c.exe << " ran with " << *result;
    const std::string expected =
        "posix_spawn failed (err=" + std::to_string(static_cast<int>(c.err)) + "): ";
    EXPECT_EQ(result.error().rfind(expected, 0), 0u) << result.error();
  }
}

}  // namespace
}  // namespace kiv
