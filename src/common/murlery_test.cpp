/*
 * Exercises home resolution, the refusal of directories that others can write or own, the paths
 * below the home and the reset of a perch, all on real directories. HomeResolution starts with
 * five environment variables unset, and its tests set those they need through ScopedEnv;
 * PerchPaths uses the shared HomeTest and its home(). Fatal outcomes arrive as FatalError:
 * expect_fatal compares the message alone, while refusal_of also returns the full text. Checks of
 * permission bits and of foreign owners run only on POSIX.
 */
#include "common/murlery.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <vector>

#include "base/error.h"
#include "common/test_support.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using testing::HomeTest;
using testing::ScopedEnv;
using testing::TempDir;

// The parent directory must already exist, since an ofstream creates none.
void touch(const fs::path& p) { std::ofstream(p).put('x'); }

// Runs `f`, expecting FatalError with `message`.
template <class F>
void expect_fatal(F f, const std::string& message) {
  // Another exception type is not caught here and fails the test through gtest itself.
  try {
    f();
    ADD_FAILURE() << "no fatal error, expected " << message;
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), message);
  }
}

class HomeResolution : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the variables below. A test's own ScopedEnv is a
  // local and ends before any of these members.
  TempDir dir;
  ScopedEnv kiv_home{"KIV_HOME", std::nullopt};
  ScopedEnv local{"LOCALAPPDATA", std::nullopt};
  ScopedEnv profile{"USERPROFILE", std::nullopt};
  ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv home{"HOME", std::nullopt};
};

TEST_F(HomeResolution, KivHomeCreatesWholeChainAndIsStable) {
  // None of the three levels exists yet, so the creation has to make the parents as well.
  const fs::path target = dir.path() / "a" / "b" / "c";
  ScopedEnv set("KIV_HOME", target.string());
  EXPECT_EQ(kiv_home_dir(), target);
  EXPECT_TRUE(fs::is_directory(target));
  if (testing::kIsPosix) {  // owner-only rights are permission bits there
    EXPECT_EQ(testing::permission_bits(target), 0700);
    // An intermediate directory must be as private as the home itself.
    EXPECT_EQ(testing::permission_bits(dir.path() / "a"), 0700);
  }
  // The second call finds the directory in place, so it passes through the check without creating
  // anything.
  EXPECT_EQ(kiv_home_dir(), target);
}

TEST_F(HomeResolution, EmptyKivHomeFallsBackToLocalAppData) {
  ScopedEnv set("KIV_HOME", "");
  ScopedEnv local_set("LOCALAPPDATA", dir.path().string());
  EXPECT_EQ(kiv_home_dir(), dir.path() / "kiv");
  EXPECT_TRUE(fs::is_directory(dir.path() / "kiv"));
}

TEST_F(HomeResolution, InvalidUtf8KivHomeFallsBack) {
  // The text before the bad bytes is a real path, so a lookup that merely cut them off would give
  // a different home from the expected one.
  ScopedEnv set("KIV_HOME", dir.path().string() + "/bad" + std::string(testing::kNotValidText));
  ScopedEnv local_set("LOCALAPPDATA", dir.path().string());
  EXPECT_EQ(kiv_home_dir(), dir.path() / "kiv");
}

TEST_F(HomeResolution, DefaultHomeTable) {
  const std::string d = dir.path().string();
  // nullopt leaves a variable unset and "" sets it to nothing; the lookup treats these differently
  // for USERPROFILE.
  struct Case {
    std::optional<std::string> local, profile, xdg, home;
    fs::path expected;
  };
  // The rows follow the order of precedence: LOCALAPPDATA wins over a set profile, an empty
  // LOCALAPPDATA is passed over, and an empty USERPROFILE still counts and gives a relative path.
  std::vector<Case> cases = {
      {d, "ignored", std::nullopt, std::nullopt, platform::path_from_utf8(d) / "kiv"},
      {"", d, std::nullopt, std::nullopt,
       platform::path_from_utf8(d) / "AppData" / "Local" / "kiv"},
      {std::nullopt, "", std::nullopt, std::nullopt, fs::path("AppData") / "Local" / "kiv"},
  };
  // Only POSIX falls back on the XDG data home and HOME; Windows always
  // names the profile.
  if (testing::kIsPosix) {
    // HOME is set to another path here, so the row also shows that XDG_DATA_HOME wins over it.
    cases.push_back({std::nullopt, std::nullopt, d, d + "/h", platform::path_from_utf8(d) / "kiv"});
    cases.push_back({std::nullopt, std::nullopt, "", d,
                     platform::path_from_utf8(d) / ".local" / "share" / "kiv"});
  }
  for (const auto& c : cases) {
    // All four are set anew for each row and end with it, so no row sees the values of the one
    // before.
    ScopedEnv a("LOCALAPPDATA", c.local), b("USERPROFILE", c.profile), x("XDG_DATA_HOME", c.xdg),
        h("HOME", c.home);
    EXPECT_EQ(default_kiv_home_dir(), c.expected);
  }
}

TEST_F(HomeResolution, NothingSetIsFatal) {
  // Asking for the murlery shows that the failure comes up from the home lookup before anything is
  // created.
  expect_fatal([] { (void)murlery_dir(); }, "LOCALAPPDATA or USERPROFILE must be set on Windows");
}

TEST_F(HomeResolution, HomeThatIsAFileIsReturnedButNothingBelowIt) {
  const fs::path file = dir.path() / "plain";
  touch(file);
  ScopedEnv set("KIV_HOME", file.string());
  // The entry exists, so nothing is created, and the privacy check accepts a plain file of the
  // user's own.
  EXPECT_EQ(kiv_home_dir(), file);
  expect_fatal([] { (void)murlery_dir(); }, "Failed to create murlery directory");
  expect_fatal([] { (void)pulse_dir(); }, "Failed to create pulse directory");
}

TEST_F(HomeResolution, UncreatableHomesAreFatalWithTheirMessages) {
  const fs::path file = dir.path() / "plain";
  touch(file);
  {
    // The inner scope ends KIV_HOME before the default home is tried; while set, it would take
    // precedence.
    ScopedEnv set("KIV_HOME", (file / "home").string());
    expect_fatal([] { (void)kiv_home_dir(); }, "Failed to create KIV_HOME directory");
  }
  // The default home becomes plain/kiv, which cannot be created below a file.
  ScopedEnv local_set("LOCALAPPDATA", file.string());
  expect_fatal([] { (void)kiv_home_dir(); }, "Failed to create kiv home directory");
}

// What a directory that another user could write or owns is refused with:
// the path, what is wrong and a command that mends it; nothing is changed.
std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "Refusing a directory that is not the user's own");
    return e.what();
  }
  ADD_FAILURE() << "no fatal error";
  // An empty text makes the caller's searches fail as well.
  return {};
}

// Catches: a home, murlery, pulses directory or perch that another local
// user made first (or may write) used as it is: they could read the token,
// inject spool rows or swap files. Also a home in a folder others may
// rename it out of.
TEST_F(HomeResolution, DirectoriesThatOthersMayWriteAreRefusedNamingThem) {
  const fs::path home = dir.path() / "home";
  ScopedEnv set("KIV_HOME", home.string());
  struct Case {
    const char* what;
    fs::path open;              // the directory that everyone may write
    std::function<void()> use;  // what meets it
  };
  // The perch row calls require_private_dir itself because perch_dir checks only the home and the
  // murlery.
  const std::vector<Case> cases = {
      {"the home", home, [] { (void)kiv_home_dir(); }},
      {"the murlery", home / kMurleryName, [] { (void)murlery_dir(); }},
      {"the pulses directory", home / kPulsesName, [] { (void)pulse_dir(); }},
      {"a perch", home / kMurleryName / "p", [] { require_private_dir(perch_dir("p")); }},
      {"the folder holding the home", dir.path(), [] { (void)kiv_home_dir(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Each case starts from an empty tree and a private holder, so the one directory opened below
    // is the only reason for a refusal.
    fs::remove_all(home, ec);
    fs::permissions(dir.path(), fs::perms::owner_all, ec);
    fs::create_directories(c.open);
    // Adds the home for the last case, where `open` is the folder above it; in the others it
    // exists already.
    fs::create_directories(home);
    // Comes after the creation, because a directory must exist before its rights can be widened.
    ASSERT_FALSE(testing::let_everyone_write(c.open));
    const std::string text = refusal_of(c.use);
    EXPECT_NE(text.find(platform::path_to_utf8(c.open)), std::string::npos) << text;
    // The stem matches write, writable and written alike, leaving the wording of the fault free.
    EXPECT_NE(text.find("writ"), std::string::npos) << text;
    EXPECT_NE(text.find("to mend it: "), std::string::npos) << text;
    if (testing::kIsPosix) {
      EXPECT_NE(text.find("chmod go-w"), std::string::npos) << text;
    }
  }
  // The last case left this folder open to everyone.
  fs::permissions(dir.path(), fs::perms::owner_all);
}

// Catches: a home that belongs to another user taken as the user's own, or
// the shared temporary directory (root's, sticky) refused above a home.
TEST_F(HomeResolution, AHomeOfAnotherUserIsRefusedAndASharedStickyFolderAboveIsNot) {
  if (!testing::kIsPosix) GTEST_SKIP() << "the owner cases need POSIX accounts";
  fs::path foreign = dir.path() / "foreign";
  // Giving a directory away takes superuser rights. Without them the root directory serves, as it
  // already belongs to another account.
  if (testing::has_superuser_rights()) {
    fs::create_directories(foreign);
    ASSERT_FALSE(testing::give_to_another_user(foreign));
  } else {
    foreign = "/";  // root's, and not this user's
  }
  {
    ScopedEnv set("KIV_HOME", foreign.string());
    const std::string text = refusal_of([] { (void)kiv_home_dir(); });
    // The text after the path ties the refusal to the home itself: a directory below it would have
    // more path before " belongs to ".
    EXPECT_NE(text.find(foreign.string() + " belongs to "), std::string::npos) << text;
  }
  const fs::path shared = fs::temp_directory_path();
  std::error_code ec;
  const auto status = fs::status(shared, ec);
  if ((status.permissions() & fs::perms::sticky_bit) == fs::perms::none) {
    GTEST_SKIP() << shared << " is not sticky here";
  }
  // Placed directly in the shared folder, since only the immediate parent is examined as the
  // holder. The name borrows that of the test's own temporary directory to keep runs apart.
  const fs::path home = shared / platform::path_from_utf8(
                                     "kiv-home-" + platform::path_to_utf8(dir.path().filename()));
  ScopedEnv set("KIV_HOME", home.string());
  EXPECT_EQ(kiv_home_dir(), home);
  // Lies outside `dir`, so it has to be removed here.
  fs::remove_all(home);
}

using PerchPaths = HomeTest;

TEST_F(PerchPaths, PathsLieUnderTheHomeAndNeverCreateThePerch) {
  EXPECT_EQ(murlery_dir(), home() / "murlery");
  EXPECT_EQ(perch_dir("abc"), home() / "murlery" / "abc");
  EXPECT_EQ(ready_path("abc"), home() / "murlery" / "abc" / "ready");
  EXPECT_EQ(info_path("abc"), home() / "murlery" / "abc" / "info.json");
  EXPECT_EQ(pulse_dir(), home() / "pulses");
  EXPECT_TRUE(fs::is_directory(home() / "murlery"));
  EXPECT_TRUE(fs::is_directory(home() / "pulses"));
  // Checked after perch_dir, ready_path and info_path have all run, so none of them made the
  // perch.
  EXPECT_FALSE(fs::exists(home() / "murlery" / "abc"));
  if (testing::kIsPosix) {  // owner-only rights are permission bits there
    EXPECT_EQ(testing::permission_bits(home() / "murlery"), 0700);
    EXPECT_EQ(testing::permission_bits(home() / "pulses"), 0700);
  }
}

TEST_F(PerchPaths, ResetDeletesMarkersAndOnlyMsgFilesOfTheInbox) {
  const fs::path perch = perch_dir("p");
  // A directory whose name matches the filter: it must survive because of its type, not its name.
  fs::create_directories(perch / "inbox" / "d.msg");
  fs::create_directories(perch / "inbox" / "sub");
  for (const char* name :
       {"ready", "poison", ".idle-ready", ".has-messages", "info.json", "status", "spool.db"}) {
    touch(perch / name);
  }
  // Only the last extension counts and case matters, so a.msg and a.b.msg go while b.MSG and
  // c.msg.tmp stay. "msg" and ".msg" have no extension at all and stay too.
  for (const char* name : {"a.msg", "a.b.msg", "b.MSG", "c.msg.tmp", "msg", ".msg"}) {
    touch(perch / "inbox" / name);
  }
  // Matches by name but lies one level down, which shows that subdirectories are not entered.
  touch(perch / "inbox" / "sub" / "e.msg");

  reset_perch(perch);

  for (const char* gone :
       {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg", "inbox/a.b.msg"}) {
    EXPECT_FALSE(fs::exists(perch / gone)) << gone;
  }
  for (const char* kept : {"info.json", "status", "spool.db", "inbox/b.MSG", "inbox/c.msg.tmp",
                           "inbox/msg", "inbox/.msg", "inbox/d.msg", "inbox/sub/e.msg"}) {
    EXPECT_TRUE(fs::exists(perch / kept)) << kept;
  }
}

TEST_F(PerchPaths, ResetOfAnEmptyOrMissingPerchDoesNothing) {
  reset_perch(perch_dir("missing"));
  EXPECT_FALSE(fs::exists(perch_dir("missing")));
  fs::create_directories(perch_dir("empty"));
  reset_perch(perch_dir("empty"));
  // Also shows that the reset does not create an inbox where there was none.
  EXPECT_TRUE(fs::is_empty(perch_dir("empty")));
}

}  // namespace
}  // namespace kiv
