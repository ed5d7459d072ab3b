/*
 * Checks how project names are derived from a directory and from git, and how they are added to a
 * perch record. Names are tested at three levels: pure URL parsing, the walk up the directory
 * tree, and the two joined with what git prints. Git is played either by the real program or by a
 * helper placed first on PATH that reports through files named in environment variables, so those
 * tests change process-wide state (PATH, the working directory) and have to undo it. The record
 * tests put a file in place, call record_project_names and compare the resulting bytes, so key
 * order and spacing count as well as content.
 */
#include "common/project.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/info_record.h"
#include "common/murlery.h"
#include "common/test_support.h"
#include "platform/command.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/user_dirs.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;
using testing::slurp;
using testing::TempDir;

// Binary mode keeps "\n" and "\r\n" as given on Windows too, and the temporary stream closes at
// the end of the statement, so the text is on disk before the next call reads it. An existing file
// is replaced.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The colon split matters only where no slash follows it, as in "example.invalid:tool.git". Just
// one ".git" is taken off, so "tool.git.git" gives "tool.git", and a URL ending in "/" leaves an
// empty part, which is none rather than the component before it.
TEST(RepoNameFromUrl, Table) {
  struct Case {
    std::string url;
    std::optional<std::string> expected;
  } cases[] = {
      {"https://example.invalid/owner/tool.git", "tool"},
      {"git@example.invalid:owner/tool.git", "tool"},
      {"example.invalid:tool.git", "tool"},
      {"https://example.invalid/owner/tool", "tool"},
      {"tool.git.git", "tool.git"},
      {"plain", "plain"},
      {"https://example.invalid/owner/tool/", std::nullopt},
      {"https://example.invalid/owner/.git", std::nullopt},
      {"host:.git", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(repo_name_from_url(c.url), c.expected) << c.url;
}

TEST(GitRootName, NearestDirectoryHoldingGit) {
  TempDir dir;
  const fs::path proj = dir.path() / "proj";
  fs::create_directories(proj / ".git");
  fs::create_directories(proj / "a" / "b");
  EXPECT_EQ(git_root_name(proj / "a" / "b"), "proj");
  EXPECT_EQ(git_root_name(proj), "proj");
  // The trailing separator makes the last component empty; the search must still climb to "proj"
  // and not return an empty name.
  EXPECT_EQ(git_root_name(proj / "a" / ""), "proj");
  // A linked work tree has a .git file; it marks a root just the same.
  const fs::path linked = proj / "a" / "linked";
  fs::create_directories(linked / "src");
  write_text(linked / ".git", "gitdir: /elsewhere\n");
  EXPECT_EQ(git_root_name(linked / "src"), "linked");
  // This holds only while no directory above the temporary one has a .git entry, because the
  // search goes on to the root.
  EXPECT_EQ(git_root_name(dir.path()), std::nullopt);
}

TEST(GitRootName, NameThatIsNotUtf8GivesNone) {
  TempDir dir;
  const fs::path odd = dir.path() / testing::name_not_valid_text("bad");
  // This directory is never created: outside a repository the name comes from the path alone, and
  // an invalid one gives an empty list.
  EXPECT_EQ(detect_project_names_at(dir.path() / testing::name_not_valid_text("plain")), Names{});
  // The platform layer, because MinGW's create_directories refuses a name
  // with a lone surrogate, which is what such a name is on Windows.
  const std::error_code made = platform::create_private_dirs(odd / ".git");
  // Only a non-POSIX system may skip here; on POSIX a failure to create the directory reaches the
  // assertion below.
  if (made && !testing::kIsPosix) {
    // Wine keeps its files under host names in UTF-8, which cannot spell a
    // lone surrogate; a Windows file system can.
    GTEST_SKIP() << "this file system cannot hold a name that is not valid text: "
                 << made.message();
  }
  ASSERT_FALSE(made) << made.message();
  EXPECT_EQ(git_root_name(odd), std::nullopt);
  EXPECT_EQ(detect_project_names_at(odd), Names{});
}

// Restores the working directory on destruction.
class CwdGuard {
 public:
  CwdGuard() : saved_(fs::current_path()) {}
  ~CwdGuard() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(DetectProjectNames, UsesTheWorkingDirectory) {
  TempDir dir;
  const fs::path solo = dir.path() / "solo";
  fs::create_directories(solo);
  // Declared after `dir`, so it is destroyed first and the process has left `solo` by the time
  // `dir` goes.
  CwdGuard guard;
  fs::current_path(solo);
  EXPECT_EQ(detect_project_names(), Names{"solo"});
}

// Tests that need the real git: they fail, not skip, where it is missing,
// except on Windows, where none can be had on the machines that build it.
class RealGit : public ::testing::Test {
 protected:
  void SetUp() override {
    auto version = platform::run_command("git", {"--version"}, 20s);
    if (!testing::kIsPosix && !(version && version->succeeded())) {
      GTEST_SKIP() << "no Windows git runs here";
    }
    ASSERT_TRUE(version && version->succeeded())
        << "git is not installed or does not run: the project tests need it";
  }

  // `args` must not be empty, since the failure message reads its first element. A failed
  // assertion returns from this helper only; the calling test carries on.
  void git(const std::vector<std::string>& args) {
    auto run = platform::run_command("git", args, 20s);
    ASSERT_TRUE(run && run->succeeded()) << "git " << args.front() << " failed";
  }

  TempDir dir;
};

TEST_F(RealGit, RepositoryNameAndOrigin) {
  const fs::path proj = dir.path() / "proj";
  const fs::path deep = proj / "src" / "deep";
  git({"init", "-q", proj.string()});
  fs::create_directories(deep);
  // Asked from a subdirectory: git finds the repository above it, but get-url fails without an
  // origin, and that failure counts as none.
  EXPECT_EQ(git_remote_repo_name(deep), std::nullopt) << "no origin yet";
  EXPECT_EQ(detect_project_names_at(deep), Names{"proj"});

  git({"-C", proj.string(), "remote", "add", "origin", "https://example.invalid/owner/other.git"});
  EXPECT_EQ(git_remote_repo_name(deep), "other");
  EXPECT_EQ(detect_project_names_at(deep), (Names{"proj", "other"}));

  // The origin now yields "proj", equal to the root directory's name, so the list shrinks from two
  // names to one.
  git({"-C", proj.string(), "remote", "set-url", "origin", "git@example.invalid:owner/proj.git"});
  EXPECT_EQ(detect_project_names_at(deep), Names{"proj"}) << "the same name is not repeated";
}

TEST_F(RealGit, RepositoryWhoseGitIsAFile) {
  const fs::path proj = dir.path() / "tree";
  // The repository data goes to "store" and "tree" gets a .git file pointing there. The name must
  // come from "tree", where that file lies.
  git({"init", "-q", "--separate-git-dir", (dir.path() / "store").string(), proj.string()});
  ASSERT_TRUE(fs::is_regular_file(proj / ".git"));
  git({"-C", proj.string(), "remote", "add", "origin", "https://example.invalid/o/other.git"});
  EXPECT_EQ(detect_project_names_at(proj), (Names{"tree", "other"}));
}

// A stand-in for git, first on PATH, that records its arguments and prints
// what `out()` holds (see fake_git_helper).
class FakeGit : public ::testing::Test {
 protected:
  // copy_file refuses an existing target, so a second call in one test needs the bin directory
  // removed first.
  void install() {
    fs::create_directories(bin_);
    fs::copy_file(testing::built_program("fake_git_helper"),
                  bin_ / platform::path_from_utf8(platform::executable_file_name("git")));
  }
  // Written by the helper when it runs, so its mere existence shows that git was started.
  fs::path args_file() const { return dir_.path() / "args"; }
  fs::path out() const { return dir_.path() / "out"; }
  const fs::path& root() const { return dir_.path(); }

 private:
  // Has to stay the first member: the initializers below build their paths from it, and members
  // are initialized in order of declaration.
  TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  testing::ScopedEnv path_{"PATH", bin_.string() + std::string(testing::kPathListSeparator) +
                                       platform::get_env("PATH").value_or("")};
  testing::ScopedEnv args_{"FAKE_GIT_ARGS", args_file().string()};
  testing::ScopedEnv out_{"FAKE_GIT_OUTPUT", out().string()};
};

TEST_F(FakeGit, OutsideARepositoryGitIsNotStarted) {
  install();
  write_text(out(), "https://example.invalid/o/x.git\n");
  const fs::path proj = root() / "proj";
  fs::create_directories(proj);
  EXPECT_EQ(detect_project_names_at(proj), Names{"proj"});
  EXPECT_FALSE(fs::exists(args_file())) << "git was started";
}

// Blanks and "\r\n" around the URL are trimmed; a non-zero exit discards even a well-formed URL;
// the byte FF is not UTF-8; a lone line feed trims to an empty URL.
TEST_F(FakeGit, OutputRules) {
  const fs::path out = this->out();
  install();
  struct Case {
    std::string output;
    int exit_code;
    std::optional<std::string> expected;
  } cases[] = {
      {" \thttps://example.invalid/o/tool.git \r\n", 0, "tool"},
      {"https://example.invalid/o/tool.git\n", 1, std::nullopt},
      {"https://example.invalid/o/t\xFFl.git\n", 0, std::nullopt},
      {"\n", 0, std::nullopt},
  };
  const fs::path where = root() / "some dir";
  for (const auto& c : cases) {
    write_text(out, c.output);
    // The helper takes its exit code from this file beside the output file.
    write_text(out.string() + ".rc", std::to_string(c.exit_code));
    EXPECT_EQ(git_remote_repo_name(where), c.expected) << c.output;
  }
  // Four runs leave the arguments of one, so each run replaces the report. The space in "some dir"
  // shows that the path arrives as a single argument.
  EXPECT_EQ(slurp(args_file()), "-C\n" + where.string() + "\nremote\nget-url\norigin\n");
}

TEST_F(FakeGit, HangingGitIsKilledAfterTheTimeLimit) {
  testing::ScopedEnv hang("FAKE_GIT_HANG", "30");
  install();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(git_remote_repo_name(root()), std::nullopt);
  // The limit is 3 s, so 20 s leaves ample room for a slow machine while still failing if the call
  // waits on the helper.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "waited for git to end";
  const auto table = platform::process_table_snapshot();
  ASSERT_TRUE(table.has_value());
  // Giving up on the wait is not enough: the child must also be gone from the process table. Any
  // other child of the test process would fail this too.
  for (const auto& [pid, info] : *table) {
    EXPECT_NE(info.parent_pid, platform::current_pid()) << "child " << pid << " left behind";
  }
}

// Catches: a git that a cloned project ships in its own folder started in
// place of the user's: through an empty or "." entry of PATH, a relative
// one, or the search of the working directory that the Windows process
// start makes before PATH. Only a git on an absolute entry of PATH is
// started, or none.
TEST_F(FakeGit, AGitOfTheWorkingDirectoryIsNeverStarted) {
  const fs::path proj = root() / "proj";
  fs::create_directories(proj / ".git");
  fs::create_directories(proj / "tools");
  const fs::path planted_report = root() / "planted-ran";
  for (const fs::path& dir : {proj, proj / "tools"}) {
    fs::copy_file(testing::built_program("child_helper"),
                  dir / platform::path_from_utf8(platform::executable_file_name("git")));
  }
  testing::ScopedEnv planted_out("CHILD_HELPER_OUT", planted_report.string());
  write_text(out(), "https://example.invalid/o/x.git\n");
  const fs::path previous = fs::current_path();
  // The checks from here to the restoring call are EXPECTs, which do not return; an ASSERT among
  // them would leave the process in `proj`.
  fs::current_path(proj);
  const std::string sep(testing::kPathListSeparator);
  const struct {
    const char* name;
    bool real_git;
    Names expected;
  } cases[] = {
      {"a real git on an absolute entry after the others", true, Names{"proj", "x"}},
      {"no real git", false, Names{"proj"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.real_git) install();
    const std::string absolute = (root() / "bin").string();
    // The leading separator makes an empty entry, followed by ".", "tools" and the absolute
    // directory. The inherited PATH is left out, so without install() there is no acceptable git
    // at all and only the root's name remains.
    testing::ScopedEnv path("PATH", sep + "." + sep + "tools" + sep + absolute);
    EXPECT_EQ(detect_project_names(), c.expected);
    EXPECT_EQ(fs::exists(args_file()), c.real_git);
    EXPECT_FALSE(fs::exists(planted_report)) << "the project's own git was started";
    // Clears the report and the helper, so that the second case starts with neither.
    fs::remove(args_file());
    fs::remove_all(root() / "bin");
  }
  fs::current_path(previous);
}

class RecordProjectNames : public testing::HomeTest {
 protected:
  void SetUp() override { ASSERT_FALSE(platform::create_private_dirs(perch_dir("a"))); }
  fs::path file() const { return info_path("a"); }
  void put(const std::string& text) { ASSERT_FALSE(platform::write_private_file(file(), text)); }
};

// The expected text is the written record with its final "}" cut off and the new key added, so the
// record must end in that brace without a line feed. Afterwards the pid must still be readable,
// and marking the perch busy must change the pid alone and keep the history.
TEST_F(RecordProjectNames, AppendsNamesThatTheRecordReaderAccepts) {
  const InfoJson record = make_info_json("a", "msg", 4321, "s", PerchState::live, 77, "/w");
  write_info_json(file(), record);
  const std::string written = slurp(file());

  record_project_names("a", {"proj", "other"});
  const std::string with_names =
      written.substr(0, written.size() - 1) + R"(,"project_history":["proj","other"]})";
  EXPECT_EQ(slurp(file()), with_names);
  if (testing::kIsPosix) {
    EXPECT_EQ(testing::permission_bits(file()), 0600);
  }

  EXPECT_EQ(read_perch_pid(perch_dir("a")), 4321u);
  mark_perch_busy(file());
  std::string busy = with_names;
  const std::string numeric_pid = R"("pid":4321)";
  busy.replace(busy.find(numeric_pid), numeric_pid.size(), R"("pid":"BUSY")");
  EXPECT_EQ(slurp(file()), busy);
}

TEST_F(RecordProjectNames, WritesOnlyWhenSomethingIsNew) {
  put(R"({"x":1,"project_history":["proj"]})");
  // Comparing contents could not reveal a rewrite with the same bytes; the stamp is there to show
  // it.
  const auto before = platform::file_stamp(file());
  record_project_names("a", {"proj"});
  record_project_names("a", {});
  EXPECT_EQ(platform::file_stamp(file()), before) << "the file was rewritten";
  // "new" is given twice but added once: duplicates within the argument are dropped as well as
  // those already recorded.
  record_project_names("a", {"proj", "new", "new"});
  EXPECT_EQ(slurp(file()), R"({"x":1,"project_history":["proj","new"]})");
}

// A missing history goes after the last key, while one that is not an array is replaced where it
// stands, before "y". In an array, elements that are not strings stay, "old" is recognised, and
// "proj" and "new" are appended.
TEST_F(RecordProjectNames, KeepsOtherKeysAndElements) {
  struct Case {
    std::string before, after;
  } cases[] = {
      {R"({"b":[1.5,{"k":null}],"a":"x"})",
       R"({"b":[1.5,{"k":null}],"a":"x","project_history":["proj","old","new"]})"},
      {R"({"x":1,"project_history":5,"y":2})",
       R"({"x":1,"project_history":["proj","old","new"],"y":2})"},
      // Only strings are names: the entry object does not hide "proj".
      {R"({"project_history":[{"name":"proj"},3,"old"]})",
       R"({"project_history":[{"name":"proj"},3,"old","proj","new"]})"},
  };
  for (const auto& c : cases) {
    put(c.before);
    record_project_names("a", {"proj", "old", "new"});
    EXPECT_EQ(slurp(file()), c.after) << c.before;
  }
}

TEST_F(RecordProjectNames, LeavesAnythingButAJsonObjectAlone) {
  // Besides text that is no object, this covers a byte order mark, a repeated key and two objects
  // in a row; all must stay byte for byte.
  const std::string texts[] = {"not json", R"(["proj"])", "\xEF\xBB\xBF{}", R"({"a":1,"a":2})",
                               "{} {}"};
  for (const auto& text : texts) {
    put(text);
    record_project_names("a", {"proj"});
    EXPECT_EQ(slurp(file()), text);
  }
  // A missing record is not created. With the file removed, the directory must be empty, so any
  // entry counted below is a leftover.
  fs::remove(file());
  record_project_names("a", {"proj"});
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(std::distance(fs::directory_iterator(perch_dir("a")), fs::directory_iterator()), 0)
      << "a temporary file is left";
}

TEST_F(RecordProjectNames, NameThatIsNotUtf8IsNotWritten) {
  const std::string text = R"({"x":1})";
  put(text);
  record_project_names("a", {"bad\xFF"});
  EXPECT_EQ(slurp(file()), text);
}

}  // namespace
}  // namespace kiv
