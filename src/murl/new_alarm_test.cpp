#include "murl/new_alarm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/local_clock.h"
#include "common/murlery.h"
#include "common/test_support.h"
#include "murl/murl_child_test_support.h"
#include "murl/pulse_test_support.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"
#include "platform/process.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using testing::ids_masked;
using testing::permission_bits;
using testing::slurp;
using testing::without_ids;

// The two ends of the epoch range. They show that an extreme epoch survives writing, parsing and
// comparison without being rounded or wrapped.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A message with everything the layout escapes, and what it must not escape.
const std::string kNastyMessage =
    "say \"hi\" \\ back\nline\x01\x1f\b\f\r Gr\xC3\xBC\xC3\x9F"
    "e \xE2\x98\x83 a/b\x7f\t";
// DEL is no control character below U+0020: it stays as it is.
const std::string kNastyEscaped = R"(say \"hi\" \\ back\nline\u0001\u001f\b\f\r Grüße ☃ a/b)"
                                  "\x7f"
                                  R"(\t)";

// Puts bytes at the path directly, without the store's lock or rename, so a test can plant text
// that no writer would produce. Binary mode keeps line feeds as they are on every platform, and
// the temporary stream closes at the end of the statement, so the text is in the file before the
// next call reads it.
void write_raw(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sorted because directory iteration has no defined order. The lists it is compared with must be
// sorted too; settled() already is, since "alarm-id.json" is a prefix of "alarm-id.json.lock".
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps file order and duplicates but drops the epochs, for tests that tell alarms apart by
// message alone.
std::vector<std::string> messages_of(const std::vector<PulseEntry>& entries) {
  std::vector<std::string> messages;
  for (const auto& entry : entries) messages.push_back(entry.message);
  return messages;
}

class AlarmStore : public testing::HomeTest {
 protected:
  const std::string id = "alarm-id";
  // Computed anew on each call, and not free of effects: pulse_file_path creates the pulses
  // directory when it is missing, though never the file itself.
  fs::path path() const { return pulse_file_path(id); }
  // What the pulses directory must hold after a writer is done: no temporary file.
  std::vector<std::string> settled() const { return {id + ".json", id + ".json.lock"}; }
};

TEST_F(AlarmStore, CreateAlarmWritesThePrettyLayoutByteForByte) {
  ASSERT_FALSE(entry_exists(home() / kPulsesName));
  create_alarm(id, 1700000000, kNastyMessage);
  EXPECT_EQ(path(), home() / kPulsesName / platform::path_from_utf8(id + ".json"));
  if (testing::kIsPosix) {
    EXPECT_EQ(permission_bits(home() / kPulsesName), 0700);
  }
  const std::string first = "[\n  {\n    \"epoch\": 1700000000,\n    \"message\": \"" +
                            kNastyEscaped + "\",\n    \"purpose\": \"" + kNastyEscaped +
                            "\",\n    \"id\": \"<id>\"\n  }";
  EXPECT_EQ(ids_masked(slurp(path())), first + "\n]");

  create_alarm(id, kMin, "second");
  EXPECT_EQ(ids_masked(slurp(path())),
            first +
                ",\n  {\n    \"epoch\": -9223372036854775808,\n    \"message\": "
                "\"second\",\n    \"purpose\": \"second\",\n    \"id\": \"<id>\"\n  }\n]");
  const std::vector<PulseEntry> expected = {{1700000000, kNastyMessage}, {kMin, "second"}};
  const std::vector<PulseEntry> loaded = load_pulse_file(path()).entries;
  EXPECT_EQ(without_ids(loaded), expected);
  // Each alarm has an id of its own, read back as it was written.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_NE(loaded[0].id, loaded[1].id);
  EXPECT_NE(slurp(path()).find("\"id\": \"" + loaded[1].id + "\""), std::string::npos);
}

TEST_F(AlarmStore, SavePulseFileWritesTwoMemberObjectsByteForByte) {
  struct Case {
    std::vector<PulseEntry> entries;
    std::string expected;
  } cases[] = {
      {{}, "[]"},
      {{{kMin, kNastyMessage}, {kMax, "never"}, {0, ""}},
       "[\n  {\n    \"epoch\": -9223372036854775808,\n    \"message\": \"" + kNastyEscaped +
           "\"\n  },\n  {\n    \"epoch\": 9223372036854775807,\n    \"message\": \"never\"\n  "
           "},\n  {\n    \"epoch\": 0,\n    \"message\": \"\"\n  }\n]"},
  };
  for (const auto& c : cases) {
    // Each save replaces the whole file, so the second case starts from the "[]" of the first and
    // must show no trace of it.
    save_pulse_file(path(), c.entries);
    EXPECT_EQ(slurp(path()), c.expected);
    EXPECT_EQ(load_pulse_file(path()).entries, c.entries);
  }
}

TEST_F(AlarmStore, SaveKeepsTheIdsAndDropsPurposeFromCreatedAlarms) {
  create_alarm(id, 7, "a");
  create_alarm(id, 8, "b");
  const auto loaded = load_pulse_file(path()).entries;
  save_pulse_file(path(), loaded);
  EXPECT_EQ(ids_masked(slurp(path())),
            "[\n  {\n    \"epoch\": 7,\n    \"message\": \"a\",\n    \"id\": \"<id>\"\n  },\n  "
            "{\n    \"epoch\": 8,\n    \"message\": \"b\",\n    \"id\": \"<id>\"\n  }\n]");
  EXPECT_EQ(load_pulse_file(path()).entries, loaded);
}

// A malformed element is skipped alone, while text that is not one JSON array gives nothing at
// all. The numeric cases follow the parser's types: 5.0 and 5e0 are floating point and so refused,
// 9223372036854775808 is unsigned but one above the signed maximum, and 18446744073709551616 and
// -9223372036854775809 fit no 64-bit integer, so they arrive as floating point too.
TEST_F(AlarmStore, LoadFollowsTheReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<PulseEntry> expected;
  } cases[] = {
      {"empty array", "[]", {}},
      {"members in any order, others ignored",
       R"([{"epoch": 5, "message": "a"}, {"purpose": "x", "message": "b", "epoch": -7, "z": [1]}])",
       {{5, "a"}, {-7, "b"}}},
      {"file order and duplicates kept",
       R"([{"epoch":2,"message":"a"}, 7, {"epoch":1,"message":"a"}, {"epoch":2,"message":"a"}])",
       {{2, "a"}, {1, "a"}, {2, "a"}}},
      {"signed 64-bit limits",
       R"([{"epoch": 9223372036854775807, "message": "max"},
          {"epoch": -9223372036854775808, "message": "min"}])",
       {{kMax, "max"}, {kMin, "min"}}},
      {"epoch as string", R"([{"epoch": "5", "message": "s"}])", {}},
      {"epoch with fraction", R"([{"epoch": 5.0, "message": "s"}])", {}},
      {"epoch with exponent", R"([{"epoch": 5e0, "message": "s"}])", {}},
      {"epoch above the maximum", R"([{"epoch": 9223372036854775808, "message": "s"}])", {}},
      {"epoch above 64 unsigned bits", R"([{"epoch": 18446744073709551616, "message": "s"}])", {}},
      {"epoch below the minimum", R"([{"epoch": -9223372036854775809, "message": "s"}])", {}},
      {"epoch missing", R"([{"message": "s"}])", {}},
      {"message missing", R"([{"epoch": 5}])", {}},
      {"message not a string",
       R"([{"epoch": 5, "message": 5}, {"epoch": 6, "message": null},
          {"epoch": 7, "message": ["s"]}])",
       {}},
      {"elements that are no objects",
       R"([5, "s", [{"epoch": 5, "message": "s"}], null, true])",
       {}},
      {"top level an object", R"({"epoch": 5, "message": "s"})", {}},
      {"not JSON", "not json", {}},
      {"empty file", "", {}},
      {"trailing garbage", R"([{"epoch": 5, "message": "s"}] x)", {}},
      {"invalid UTF-8", "[{\"epoch\": 5, \"message\": \"caf\xff\"}]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_raw(path(), c.text);
    const PulseLoad load = load_pulse_file(path());
    EXPECT_EQ(load.entries, c.expected);
    // Damaged text still has a stamp, because load_pulse_file takes it before it reads the
    // content. Only a path with nothing there gives none.
    ASSERT_TRUE(load.stamp.has_value());
    EXPECT_EQ(load.stamp, platform::file_stamp(path()));
  }
}

TEST_F(AlarmStore, LoadOfMissingFileHasNoEntriesAndNoStamp) {
  // The path() call creates the directory but no file, so the load returns at its existence check.
  const PulseLoad load = load_pulse_file(path());
  EXPECT_TRUE(load.entries.empty());
  EXPECT_FALSE(load.stamp.has_value());
}

TEST_F(AlarmStore, CreateAlarmKeepsOrReplacesWhatItFinds) {
  const std::string alone =
      "[\n  {\n    \"epoch\": 10,\n    \"message\": \"m\",\n    "
      "\"purpose\": \"m\",\n    \"id\": \"<id>\"\n  }\n]";
  struct Case {
    const char* what;
    std::optional<std::string> existing;
    std::string expected;
    bool kept_aside;
  } cases[] = {
      {"no file", std::nullopt, alone, false},
      {"empty array", "[]", alone, false},
      {"an object", R"({"epoch": 1, "message": "old"})", alone, true},
      {"not JSON", "not json", alone, true},
      {"invalid UTF-8", "[\"caf\xff\"]", alone, true},
      {"other elements kept as they are, members in their order",
       R"([5, {"z": {"b": [], "a": {}}, "epoch": "x"}, {"message": "y", "epoch": 1, "n": 1.5}])",
       "[\n  5,\n  {\n    \"z\": {\n      \"b\": [],\n      \"a\": {}\n    },\n    \"epoch\": "
       "\"x\"\n  },\n  {\n    \"message\": \"y\",\n    \"epoch\": 1,\n    \"n\": 1.5\n  },\n"
       "  {\n    \"epoch\": 10,\n    \"message\": \"m\",\n    \"purpose\": \"m\",\n    "
       "\"id\": \"<id>\"\n  }\n]",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(pulse_dir());
    if (c.existing) write_raw(path(), *c.existing);
    auto written = try_create_alarm(id, 10, "m");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(ids_masked(slurp(path())), c.expected);
    // What is not a JSON array is kept aside, byte for byte, not replaced.
    if (c.kept_aside) {
      ASSERT_TRUE(written->damaged_kept_at.has_value());
      EXPECT_EQ(written->damaged_kept_at->parent_path(), pulse_dir());
      EXPECT_TRUE(written->damaged_kept_at->filename().string().starts_with(id + ".json.damaged-"));
      EXPECT_EQ(slurp(*written->damaged_kept_at), *c.existing);
      std::vector<std::string> expected_names = settled();
      expected_names.push_back(written->damaged_kept_at->filename().string());
      std::sort(expected_names.begin(), expected_names.end());
      EXPECT_EQ(names_in(pulse_dir()), expected_names);
    } else {
      EXPECT_FALSE(written->damaged_kept_at.has_value());
      EXPECT_EQ(names_in(pulse_dir()), settled());
    }
  }
}

// Catches: a second damaged file of the same second overwriting the first
// one kept aside, and the listener's reader taking a damaged file for more
// than an empty one.
TEST_F(AlarmStore, EveryDamagedFileIsKeptAndReadsAsEmpty) {
  write_raw(path(), R"([{"epoch": 1, "message": "a"},])");
  EXPECT_TRUE(load_pulse_file(path()).entries.empty());
  auto first = try_create_alarm(id, 10, "m");
  write_raw(path(), R"([{"epoch": 2, "message": "b"},])");
  auto second = try_create_alarm(id, 10, "m");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->damaged_kept_at && second->damaged_kept_at);
  EXPECT_NE(*first->damaged_kept_at, *second->damaged_kept_at);
  EXPECT_EQ(slurp(*first->damaged_kept_at), R"([{"epoch": 1, "message": "a"},])");
  EXPECT_EQ(slurp(*second->damaged_kept_at), R"([{"epoch": 2, "message": "b"},])");
  EXPECT_EQ(without_ids(load_pulse_file(path()).entries), (std::vector<PulseEntry>{{10, "m"}}));
}

// Catches: a writer that waits without bound for a lock another process
// keeps (a murl alarm stopped at a terminal), and the listener's rewrite
// waiting for it at all.
TEST_F(AlarmStore, AHeldLockBoundsEveryWriter) {
  create_alarm(id, 1, "due");
  const std::vector<PulseEntry> due = load_pulse_file(path()).entries;
  std::optional<platform::FileLock> held;
  {
    auto lock = platform::FileLock::acquire(pulse_lock_path(path()));
    ASSERT_TRUE(lock);
    held.emplace(std::move(lock).value());
  }
  const auto began = std::chrono::steady_clock::now();
  auto written = try_create_alarm(id, 5, "late", kAlarmLockWait);
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("lock"), std::string::npos) << written.error();
  EXPECT_GE(waited, kAlarmLockWait);
  EXPECT_LT(waited, kAlarmLockWait + std::chrono::seconds(2));

  const auto rewrite_began = std::chrono::steady_clock::now();
  EXPECT_FALSE(remove_fired_alarms(path(), due));
  EXPECT_LT(std::chrono::steady_clock::now() - rewrite_began, std::chrono::milliseconds(500));
  EXPECT_EQ(load_pulse_file(path()).entries, due);
  held.reset();
  ASSERT_TRUE(remove_fired_alarms(path(), due));
  EXPECT_TRUE(load_pulse_file(path()).entries.empty());
}

TEST_F(AlarmStore, InvalidUtf8MessageWritesNothing) {
  const std::string bad = "caf\xff";
  auto created = try_create_alarm(id, 1, bad);
  EXPECT_FALSE(created);
  // The text is serialised in full before anything is written, so a message that cannot be encoded
  // fails the call without leaving even an empty file.
  EXPECT_FALSE(entry_exists(path()));

  create_alarm(id, 1, "kept");
  const std::string before = slurp(path());
  const auto stamp = platform::file_stamp(path());
  EXPECT_FALSE(try_create_alarm(id, 2, bad));
  // Reports nothing, so its failure shows only in the file. It serialises before it takes the lock
  // and returns there.
  save_pulse_file(path(), {{3, bad}});
  EXPECT_EQ(slurp(path()), before);
  // Equal text alone would not rule out a replacement by an identical copy; the stamp, which holds
  // the inode, does.
  EXPECT_EQ(platform::file_stamp(path()), stamp);
  EXPECT_EQ(names_in(pulse_dir()), settled());
}

// A pulse file that cannot be read may still hold alarms: no writer may
// replace it, and readers must neither fail nor wait.
// What a pulse file that cannot be read must stay: no writer replaces it,
// readers neither fail nor wait, and no temporary file is left.
void expect_left_alone(const std::string& id, const fs::path& path,
                       const std::vector<std::string>& settled) {
  const auto type = fs::symlink_status(path).type();
  const auto stamp = platform::file_stamp(path);

  EXPECT_FALSE(try_create_alarm(id, 1, "new"));
  // The form that reports nothing must leave the entry alone too, and its result can only be seen
  // in the checks below.
  create_alarm(id, 1, "new");
  // The lock is obtained here and the read then fails. That is an error, unlike a missing file,
  // which would be a success with nothing remaining.
  EXPECT_FALSE(remove_fired_alarms(path, {{1, "new"}}));

  EXPECT_EQ(fs::symlink_status(path).type(), type);
  EXPECT_EQ(platform::file_stamp(path), stamp);
  const PulseLoad load = load_pulse_file(path);
  EXPECT_TRUE(load.entries.empty());
  // The entry's stamp is still reported although its content gave no alarms.
  EXPECT_EQ(load.stamp, stamp);
  EXPECT_EQ(names_in(pulse_dir()), settled);
}

TEST_F(AlarmStore, UnreadablePulseFileIsLeftAlone) {
  struct Case {
    const char* what;
    bool posix_only;
    std::function<std::error_code(const fs::path&)> make;  // puts the entry at the path
  } cases[] = {
      {"a directory", false,
       [](const fs::path& at) {
         std::error_code ec;
         fs::create_directory(at, ec);
         // With something inside, the directory cannot be cleared by a plain remove, so a writer
         // that tried to delete the entry first would fail as well.
         std::ofstream(at / "inside").flush();
         return ec;
       }},
      {"a FIFO", true, testing::make_fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.posix_only && !testing::kIsPosix) continue;
    std::error_code ec;
    // Removes only the entry of the case before. The lock file stays, which agrees with settled().
    fs::remove_all(path(), ec);
    ASSERT_FALSE(c.make(path()));
    expect_left_alone(id, path(), settled());
  }
  // Placed after the loop so that the directory case has run before the test is reported as
  // skipped.
  if (!testing::kIsPosix) GTEST_SKIP() << "the FIFO case needs POSIX FIFOs";
}

TEST_F(AlarmStore, PulseFileThisUserMayNotReadIsLeftAlone) {
  if (!testing::kIsPosix) GTEST_SKIP() << "needs POSIX permission bits";
  if (testing::has_superuser_rights()) {
    GTEST_SKIP() << "root reads a file whatever its permission bits; CI runs this unprivileged";
  }
  create_alarm(id, 1, "kept");
  fs::permissions(path(), fs::perms::none);
  expect_left_alone(id, path(), settled());
  fs::permissions(path(), fs::perms::owner_read);
  EXPECT_EQ(without_ids(load_pulse_file(path()).entries), (std::vector<PulseEntry>{{1, "kept"}}));
}

TEST_F(AlarmStore, FailedRenameLeavesTheEntryAndNoTemporaryFile) {
  // A file cannot be renamed over a directory. The temporary file is therefore written in full
  // first, and the failure comes only at the last step of replace_pulse_file, which must then
  // remove it.
  fs::create_directories(path() / "inside");
  save_pulse_file(path(), {{1, "a"}});
  EXPECT_TRUE(fs::is_directory(path() / "inside"));
  EXPECT_EQ(names_in(pulse_dir()), settled());
}

TEST_F(AlarmStore, DeeplyNestedElementsAreNotRewritten) {
  constexpr int kDeep = 100000;  // writing this back would overflow the stack
  const std::string deep = "[" + std::string(kDeep, '[') + std::string(kDeep, ']') + "]";
  write_raw(path(), deep);
  EXPECT_FALSE(try_create_alarm(id, 1, "m"));
  EXPECT_EQ(slurp(path()), deep);
  EXPECT_TRUE(load_pulse_file(path()).entries.empty());

  const std::string nested = "[" + std::string(100, '[') + std::string(100, ']') + "]";
  write_raw(path(), nested);
  ASSERT_TRUE(try_create_alarm(id, 1, "m"));
  const std::vector<PulseEntry> expected = {{1, "m"}};
  EXPECT_EQ(without_ids(load_pulse_file(path()).entries), expected);
}

TEST(PulseNames, LockAndTemporaryFilesLieBesideThePulseFile) {
  const std::string pid = std::to_string(platform::current_pid());
  struct Case {
    fs::path path;
    fs::path dir;
    std::string name;
  } cases[] = {
      {"/d/x.json", "/d", "x.json"},
      {"x.json", ".", "x.json"},
      {"/d/", "/d", "new_alarm.json"},
      {"/d/..", "/d", "new_alarm.json"},
      {fs::path("/d") / (testing::name_not_valid_text("bad") += ".json"), "/d", "new_alarm.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::path_to_utf8(c.path));
    EXPECT_EQ(pulse_lock_path(c.path), c.dir / platform::path_from_utf8(c.name + ".lock"));
    const fs::path first = pulse_temp_path(c.path);
    const fs::path second = pulse_temp_path(c.path);
    EXPECT_NE(first, second);
    for (const fs::path& temp : {first, second}) {
      EXPECT_EQ(temp.parent_path(), c.dir);
      const std::string name = temp.filename().string();
      EXPECT_EQ(name.rfind(c.name + "." + pid + ".", 0), 0u) << name;
      EXPECT_TRUE(name.ends_with(".tmp")) << name;
    }
  }
}

TEST_F(AlarmStore, EveryWriteReplacesTheFileWithAPrivateOne) {
  fs::create_directories(pulse_dir());
  write_raw(path(), "[]");
  fs::permissions(path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  std::vector<std::uint64_t> inodes = {platform::file_stamp(path())->inode};
  // A hard link keeps every replaced version alive, so no inode can be reused.
  std::vector<fs::path> old_versions;
  const auto keep_version = [&] {
    old_versions.push_back(root() /
                           platform::path_from_utf8("v" + std::to_string(old_versions.size())));
    fs::create_hard_link(path(), old_versions.back());
  };
  keep_version();
  create_alarm(id, 1, "a");
  inodes.push_back(platform::file_stamp(path())->inode);
  keep_version();
  save_pulse_file(path(), {{1, "a"}, {2, "b"}});
  inodes.push_back(platform::file_stamp(path())->inode);
  keep_version();
  ASSERT_TRUE(remove_fired_alarms(path(), {{1, "a"}}));
  inodes.push_back(platform::file_stamp(path())->inode);

  EXPECT_EQ(slurp(old_versions[0]), "[]");
  std::sort(inodes.begin(), inodes.end());
  EXPECT_EQ(std::unique(inodes.begin(), inodes.end()), inodes.end());
  if (testing::kIsPosix) {  // owner-only rights are permission bits there
    EXPECT_EQ(permission_bits(path()), 0600);
    EXPECT_EQ(permission_bits(pulse_lock_path(path())), 0600);
  }
  EXPECT_EQ(names_in(pulse_dir()), settled());
}

// Catches: a pulse file's temporary renamed into place before its data is
// on disk, which a power loss turns into an empty file and every pending
// alarm of the id lost. Traces the real program's system calls.
TEST_F(AlarmStore, TheTemporaryIsFlushedBeforeItIsRenamedIntoPlace) {
  if (!testing::kIsPosix || !entry_exists(testing::kStracePath)) GTEST_SKIP() << "needs strace";
  create_alarm(id, 1, "first");  // so that the traced run replaces a file
  const fs::path trace = root() / "trace.txt";
  platform::ChildOptions options = testing::traced_murl(
      trace, "fsync,fdatasync,rename,renameat,renameat2", {"alarm", id, "+60", "second"}, home());
  options.stderr_path = root() / "strace-err.txt";
  const int code = testing::run_to_end(options);
  if (code != 0 && slurp(options.stderr_path.value()).find("ptrace") != std::string::npos) {
    GTEST_SKIP() << "tracing is not allowed here: " << slurp(options.stderr_path.value());
  }
  ASSERT_EQ(code, 0) << slurp(options.stderr_path.value());
  // The temporary's name from the rename, then a flush of that file before it.
  const std::vector<std::string> lines = testing::lines_of(slurp(trace));
  const std::string pulse_name = id + ".json\"";
  std::size_t rename_at = lines.size();
  std::string temp;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("rename") == std::string::npos) continue;
    if (lines[i].find(pulse_name) == std::string::npos) continue;
    const auto start = lines[i].find('"') + 1;
    temp = lines[i].substr(start, lines[i].find('"', start) - start);
    rename_at = i;
    break;
  }
  ASSERT_LT(rename_at, lines.size()) << slurp(trace);
  ASSERT_NE(temp.find(".tmp"), std::string::npos) << temp;
  bool flushed = false;
  for (std::size_t i = 0; i < rename_at; ++i) {
    const bool sync = lines[i].find("fsync(") != std::string::npos ||
                      lines[i].find("fdatasync(") != std::string::npos;
    flushed = flushed || (sync && lines[i].find("<" + temp + ">") != std::string::npos);
  }
  EXPECT_TRUE(flushed) << "no flush of " << temp << " before its rename:\n" << slurp(trace);
  EXPECT_EQ(load_pulse_file(path()).entries.size(), 2u);
}

TEST(NextAlarmEpoch, LeastEpochStrictlyAfterNow) {
  // next_alarm_epoch reads the clock again for itself, so the future epochs lie at least two
  // seconds ahead. An epoch equal to now must not count, and it stays past or present however long
  // the test takes.
  const std::int64_t now = now_secs();
  struct Case {
    std::vector<std::int64_t> epochs;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{now - 5, now + 2, now + 10}, now + 2},
      {{now + 10, now + 3, now + 10}, now + 3},
      {{now}, std::nullopt},
      {{now - 1, kMin}, std::nullopt},
      {{kMax}, kMax},
      {{kMax, kMin, now + 60}, now + 60},
  };
  for (const auto& c : cases) {
    std::vector<PulseEntry> entries;
    for (const auto epoch : c.epochs) entries.push_back({epoch, "m"});
    EXPECT_EQ(next_alarm_epoch(entries), c.expected) << ::testing::PrintToString(c.epochs);
  }
}

// Entries match by value and each fired one removes a single element. In the case with three {1,
// "a"} the file holds two of them, so the third finds nothing, as do {2, "x"} and {9, "b"}, which
// agree with a stored alarm in one member only.
TEST_F(AlarmStore, RemoveFiredTakesOneEqualElementPerFiredEntry) {
  const std::vector<PulseEntry> file = {{1, "a"}, {2, "b"}, {1, "a"}, {3, "c"}};
  struct Case {
    const char* what;
    std::vector<PulseEntry> fired;
    std::vector<PulseEntry> expected;
  } cases[] = {
      {"nothing fired", {}, file},
      {"one of two equal alarms", {{1, "a"}}, {{2, "b"}, {1, "a"}, {3, "c"}}},
      {"both equal alarms", {{1, "a"}, {1, "a"}}, {{2, "b"}, {3, "c"}}},
      {"only equal epoch and message match",
       {{2, "x"}, {9, "b"}, {1, "a"}, {1, "a"}, {1, "a"}},
       {{2, "b"}, {3, "c"}}},
      {"everything", file, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    save_pulse_file(path(), file);
    auto rewrite = remove_fired_alarms(path(), c.fired);
    ASSERT_TRUE(rewrite) << rewrite.error();
    EXPECT_EQ(rewrite->remaining, c.expected);
    // Holds for the case where nothing is fired as well: no write happens then, and the stamp
    // taken under the lock is returned.
    EXPECT_EQ(rewrite->stamp, platform::file_stamp(path()));
    EXPECT_EQ(load_pulse_file(path()).entries, c.expected);
  }
  // The last case removed everything, which leaves an empty array and not a missing file.
  EXPECT_EQ(slurp(path()), "[]");
}

TEST_F(AlarmStore, RemoveFiredKeepsAlarmsAddedSinceTheLoad) {
  create_alarm(id, 1, "a");
  create_alarm(id, 2, "b");
  const PulseLoad load = load_pulse_file(path());
  create_alarm(id, 3, "c");
  const std::string added = slurp(path()).substr(slurp(path()).rfind("\n  {"));
  auto rewrite = remove_fired_alarms(path(), load.entries);
  ASSERT_TRUE(rewrite) << rewrite.error();
  const std::vector<PulseEntry> expected = {{3, "c"}};
  EXPECT_EQ(without_ids(rewrite->remaining), expected);
  // The alarm left is written back as it was, with its id and purpose.
  EXPECT_EQ(slurp(path()), "[" + added);
  EXPECT_EQ(ids_masked(added),
            "\n  {\n    \"epoch\": 3,\n    \"message\": \"c\",\n    \"purpose\": \"c\",\n    "
            "\"id\": \"<id>\"\n  }\n]");
  EXPECT_NE(rewrite->stamp, load.stamp);
}

TEST_F(AlarmStore, RemoveFiredDoesNotBringBackADeletedFile) {
  auto rewrite = remove_fired_alarms(path(), {{1, "a"}});
  // A missing file counts as success with nothing remaining, not as an error to try again.
  ASSERT_TRUE(rewrite) << rewrite.error();
  EXPECT_TRUE(rewrite->remaining.empty());
  EXPECT_FALSE(rewrite->stamp.has_value());
  // Not even a lock file may appear, which is why the existence check comes before the locking.
  EXPECT_TRUE(names_in(pulse_dir()).empty());
}

TEST_F(AlarmStore, WritersWaitForTheLock) {
  std::optional<platform::FileLock> held;
  {
    auto lock = platform::FileLock::acquire(pulse_lock_path(path()));
    ASSERT_TRUE(lock);
    held.emplace(std::move(lock).value());
  }
  std::optional<platform::FileLock> lock(std::move(held).value());
  std::thread writer([this] { create_alarm(id, 1, "a"); });
  // Long enough for an unlocked writer to finish its write.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(entry_exists(path()));
  lock.reset();
  writer.join();
  const std::vector<PulseEntry> expected = {{1, "a"}};
  EXPECT_EQ(without_ids(load_pulse_file(path()).entries), expected);
}

// Catches: the listener firing an alarm that a cancel took out after its
// load, or one that is not in the file at all, or keeping a fired one.
TEST_F(AlarmStore, FiringTakesOnlyWhatTheFileStillHolds) {
  create_alarm(id, 1, "a");
  create_alarm(id, 2, "b");
  create_alarm(id, 3, "later");
  const PulseLoad load = load_pulse_file(path());
  ASSERT_EQ(load.entries.size(), 3u);
  auto removed = cancel_alarms(path(), CancelSelector{false, 2, std::nullopt});
  ASSERT_TRUE(removed) << removed.error();
  // The id counts too: an alarm of the file's second and message with
  // another id is another alarm.
  PulseEntry other_a = load.entries[0];
  other_a.id = std::string(kAlarmEntryIdChars, '0');
  std::vector<PulseEntry> due = {load.entries[0], load.entries[1], {9, "never written"}, other_a};
  std::vector<PulseEntry> fired;
  const HeldFiring firing = fire_held_alarms(path(), due, [&](const PulseEntry& entry) {
    fired.push_back(entry);
    return true;
  });
  ASSERT_TRUE(firing.rewrite) << firing.rewrite.error();
  const std::vector<PulseEntry> only_a = {load.entries[0]};
  EXPECT_EQ(fired, only_a);
  EXPECT_EQ(firing.fired, only_a);
  const std::vector<PulseEntry> rest = {load.entries[2]};
  EXPECT_EQ(firing.rewrite->remaining, rest);
  EXPECT_EQ(load_pulse_file(path()).entries, rest);
  EXPECT_NE(firing.rewrite->stamp, load.stamp);
}

// Catches: a cancel that drops elements it does not understand, or that
// writes (and wakes the listener) when nothing matched.
TEST_F(AlarmStore, CancelKeepsEverythingElseAsItIs) {
  write_raw(path(), R"([5, {"epoch": 1, "message": "a", "purpose": "a"}, {"other": true}])");
  const auto stamp = platform::file_stamp(path());
  // No alarm is due at 2, so cancel_alarms returns before it writes, and the stamp below stays the
  // same.
  auto none = cancel_alarms(path(), CancelSelector{false, 2, std::nullopt});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(platform::file_stamp(path()), stamp);
  // With the first member true the epoch is ignored, so the 0 here selects nothing by itself.
  auto all = cancel_alarms(path(), CancelSelector{true, 0, std::nullopt});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, (std::vector<PulseEntry>{{1, "a"}}));
  // The number and the object without an epoch are kept as JSON elements; only their layout
  // changes to the pretty one.
  EXPECT_EQ(slurp(path()), "[\n  5,\n  {\n    \"other\": true\n  }\n]");
  auto missing = cancel_alarms(pulse_dir() / "none.json", CancelSelector{true, 0, std::nullopt});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(entry_exists(pulse_dir() / "none.json"));
  EXPECT_FALSE(entry_exists(pulse_dir() / "none.json.lock"));
}

// The message at the end of a line that `murl cancel` printed.
std::string cancelled_message(const std::string& line) {
  const std::size_t gap = line.rfind("  ");
  return gap == std::string::npos ? std::string() : line.substr(gap + 2);
}

// Writers in threads, in other processes and through `murl alarm` append
// while a canceller (in this process and through `murl cancel`) takes
// alarms out and this thread plays the listener, firing whatever it loads:
// every alarm must be fired, cancelled or left pending exactly once. One
// that a cancel took and that still fired, or that came back after its
// cancel, would be counted twice; one lost, not at all.
TEST_F(AlarmStore, ConcurrentWritersCancelsAndListenerLoseNothingAndDuplicateNothing) {
  // Together these make 7 * 25 + 15 = 190 alarms, each with a message of its own.
  constexpr int kThreads = 4;
  constexpr int kProcesses = 3;
  constexpr int kPerWriter = 25;
  constexpr int kMurlWrites = 15;
  const fs::path pulse = path();
  const fs::path scratch = root() / "scratch";
  fs::create_directories(scratch);
  // Counts the eight writers still at work: four threads, three processes and the one that runs
  // murl. The canceller and the listener loop both stop when it reaches zero.
  std::atomic<int> writers_left{kThreads + kProcesses + 1};
  std::vector<std::string> expected;
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads + kProcesses; ++w) {
    const bool in_thread = w < kThreads;
    // The tags run from t0 to t3 and from p4 to p6, so no two writers can produce the same
    // message.
    const std::string tag = (in_thread ? "t" : "p") + std::to_string(w);
    for (int i = 0; i < kPerWriter; ++i) expected.push_back(tag + "-" + std::to_string(i));
    // The flag and the tag are copied because they end with this loop pass, while the thread runs
    // on. What is captured by reference outlives the joins below.
    writers.emplace_back([&, in_thread, tag] {
      if (in_thread) {
        for (int i = 0; i < kPerWriter; ++i) {
          // The epoch is an hour ahead, but nothing here waits for it: the listener below fires
          // whatever it loads.
          auto created = try_create_alarm(id, now_secs() + 3600, tag + "-" + std::to_string(i));
          EXPECT_TRUE(created) << created.error();
        }
      } else {
        EXPECT_EQ(testing::run_to_end(testing::built_program_options(
                      "alarm_writer_helper", {id, std::to_string(kPerWriter), tag})),
                  0)
            << tag;
      }
      --writers_left;
    });
  }
  for (int i = 0; i < kMurlWrites; ++i) expected.push_back("m-" + std::to_string(i));
  writers.emplace_back([&] {
    for (int i = 0; i < kMurlWrites; ++i) {
      const auto r =
          testing::run_murl(scratch, home(), {"alarm", id, "+3600", "m-" + std::to_string(i)});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    --writers_left;
  });

  // Written by the canceller thread alone and read only after it is joined, so it needs no lock.
  // The list of fired messages belongs to this thread in the same way.
  std::vector<std::string> cancelled;
  std::thread canceller([&] {
    for (int round = 0; writers_left > 0; ++round) {
      const auto entries = load_pulse_file(pulse).entries;
      if (entries.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // The position moves on with each round and wraps at the number of alarms loaded, so the
      // picks are spread over the file. An empty list was skipped above, which keeps the division
      // valid.
      const PulseEntry& pick = entries[static_cast<std::size_t>(round) % entries.size()];
      // Every fourth round cancels through the program, the others through the function in this
      // process.
      if (round % 4 == 0) {
        const auto r = testing::run_murl(
            scratch, home(),
            {"cancel", id, "--at", std::to_string(pick.epoch), "--message", pick.message});
        // The alarm may have been fired since the load, so finding nothing is no failure. Only the
        // lines printed are counted as cancelled.
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
        for (const auto& line : testing::lines_of(r.out)) {
          cancelled.push_back(cancelled_message(line));
        }
      } else {
        // Messages are unique, so giving the message as well as the epoch selects at most one
        // alarm even when many share a second.
        auto removed = cancel_alarms(pulse, CancelSelector{false, pick.epoch, pick.message});
        ASSERT_TRUE(removed) << removed.error();
        for (const auto& message : messages_of(*removed)) cancelled.push_back(message);
      }
    }
  });

  std::vector<std::string> fired;
  int rewrites = 0;
  // Bounds this loop only. Alarms left when it ends are counted as pending, so stopping early does
  // not upset the sum.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (writers_left > 0 && std::chrono::steady_clock::now() < give_up) {
    const PulseLoad load = load_pulse_file(pulse);
    if (load.entries.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // The listener waits between its load and its firing: a cancel's chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const HeldFiring firing = fire_held_alarms(pulse, load.entries, [&](const PulseEntry& entry) {
      fired.push_back(entry.message);
      return true;
    });
    if (!firing.rewrite && firing.rewrite.error().starts_with(kPulseLockBusy)) {
      continue;  // a writer's turn: nothing was fired
    }
    if (!firing.rewrite) {
      ADD_FAILURE() << firing.rewrite.error();
      // Leaves the loop but not the test, because the threads must still be joined; destroying a
      // running std::thread ends the program.
      break;
    }
    ++rewrites;
  }
  for (auto& writer : writers) writer.join();
  // Ends by itself once the writers are done. Only after both joins is the file at rest and the
  // cancelled list complete.
  canceller.join();
  const std::vector<std::string> pending = messages_of(load_pulse_file(pulse).entries);

  // Fired, cancelled and pending messages are put together and sorted, duplicates kept. A lost
  // alarm is then missing from the list and one counted twice appears twice, so either makes it
  // differ from the expected one.
  std::vector<std::string> seen = fired;
  seen.insert(seen.end(), cancelled.begin(), cancelled.end());
  seen.insert(seen.end(), pending.begin(), pending.end());
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(names_in(pulse_dir()), settled());
  // The split differs from run to run, so it is printed and not checked.
  std::printf("fired %zu, cancelled %zu, pending %zu; listener rewrites: %d\n", fired.size(),
              cancelled.size(), pending.size(), rewrites);
}

// Catches: a next occurrence at or before the one that fired (fired again
// at once), one that skips an occurrence still ahead, a burst of missed
// occurrences instead of one, an overflow past the last second, and a
// daily time that the clocks skip or repeat fired on the wrong day or
// twice in a day.
TEST(NextOccurrence, IsTheFirstLaterThanNowByTheRule) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto every = [](std::int64_t secs) { return AlarmRule{secs}; };
  const auto daily = [](const char* clock) { return AlarmRule{0, clock}; };
  const struct {
    const char* zone;
    std::int64_t epoch;
    AlarmRule rule;
    std::int64_t now;
    std::optional<std::int64_t> next;
  } cases[] = {
      {testing::kZones.utc, 100, every(60), 100, 160},
      {testing::kZones.utc, 100, every(60), 250, 280},  // missed ones come as one
      {testing::kZones.utc, 100, every(60), 220, 280},  // 220 itself is past
      {testing::kZones.utc, 100, every(60), 40, 160},   // fired early: still one step on
      {testing::kZones.utc, -1000, every(60), 0, 20},
      {testing::kZones.utc, kMax - 1, every(1), kMax - 1, kMax},
      {testing::kZones.utc, kMax - 1, every(2), kMax - 1, std::nullopt},
      {testing::kZones.utc, 100, AlarmRule{}, 100, std::nullopt},
      {testing::kZones.utc, 1798880400, daily("09:00"), 1798880400, 1798966800},
      {testing::kZones.utc, 1798880400, daily("09:00"), 1799150400, 1799226000},
      {testing::kZones.utc, 1798880400, daily("9:00"), 1798880400, std::nullopt},  // not read
      // 02:30 does not exist in Berlin on 2027-03-28: the next is a day later.
      {testing::kZones.berlin, 1806111000, daily("02:30"), 1806111000, 1806280200},
      // 02:30 comes twice on 2027-10-31: the earlier, and then not again that day.
      {testing::kZones.berlin, 1824856200, daily("02:30"), 1824856200, 1824942600},
      {testing::kZones.berlin, 1824942600, daily("02:30"), 1824942600, 1825032600},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv tz("TZ", c.zone);
    const PulseEntry entry{c.epoch, "tick", "", c.rule};
    EXPECT_EQ(next_occurrence(entry, c.now), c.next)
        << c.zone << " epoch " << c.epoch << " every " << c.rule.every_secs << " daily "
        << c.rule.daily << " now " << c.now;
  }
}

// Catches: a fired recurring alarm removed (fired once only), left at its
// old second (fired again), its members dropped or changed, a malformed
// rule taken for one, and an occurrence fired twice by a second firing of
// what the listener had loaded before.
TEST_F(AlarmStore, AFiredRecurringAlarmStaysInTheFileAtItsNextOccurrence) {
  testing::ScopedEnv tz("TZ", testing::kZones.utc);
  const std::string tick_id(kAlarmEntryIdChars, 'a');
  write_raw(path(), "[{\"epoch\": 100, \"message\": \"tick\", \"purpose\": \"tick\", \"id\": \"" +
                        tick_id +
                        "\", \"every\": 60, \"note\": \"kept\"},"
                        " {\"epoch\": 100, \"message\": \"once\"},"
                        " {\"epoch\": 100, \"message\": \"bad rule\", \"every\": \"soon\"},"
                        " {\"epoch\": 100, \"message\": \"zero\", \"every\": 0},"
                        " {\"epoch\": 100, \"message\": \"daily\", \"daily\": \"09:00\"}]");
  const PulseLoad first = load_pulse_file(path());
  ASSERT_EQ(first.entries.size(), 5u);
  EXPECT_EQ(first.entries[0].rule, AlarmRule{60});
  EXPECT_EQ(first.entries[2].rule, AlarmRule{});
  EXPECT_EQ(first.entries[3].rule, AlarmRule{});
  EXPECT_EQ(first.entries[4].rule, (AlarmRule{0, "09:00"}));
  const auto fire_all = [](const PulseEntry&) { return true; };
  const std::int64_t before = now_secs();
  HeldFiring firing = fire_held_alarms(path(), first.entries, fire_all);
  ASSERT_TRUE(firing.rewrite) << firing.rewrite.error();
  EXPECT_EQ(firing.fired.size(), 5u);
  const std::vector<PulseEntry> left = load_pulse_file(path()).entries;
  ASSERT_EQ(left.size(), 2u) << slurp(path());
  EXPECT_EQ(firing.rewrite->remaining, left);
  const std::int64_t after = now_secs();
  EXPECT_EQ(left[0].message, "tick");
  EXPECT_EQ(left[0].id, tick_id);
  EXPECT_EQ(left[0].rule, AlarmRule{60});
  EXPECT_GT(left[0].epoch, before);
  EXPECT_LE(left[0].epoch, after + 60);
  EXPECT_EQ((left[0].epoch - 100) % 60, 0);
  // The series keeps its short id; a plain alarm's changes with its second.
  EXPECT_EQ(alarm_short_id(left[0]), alarm_short_id(first.entries[0]));
  EXPECT_NE(alarm_short_id(PulseEntry{1, "once"}), alarm_short_id(PulseEntry{2, "once"}));
  EXPECT_EQ(left[1].message, "daily");
  EXPECT_GT(left[1].epoch, before);
  EXPECT_LE(left[1].epoch, after + kSecondsPerDay);
  EXPECT_EQ(left[1].epoch % kSecondsPerDay, 9 * 3600);
  // Only the epoch changed: the members it does not read stay as they were.
  const std::string text = slurp(path());
  EXPECT_NE(text.find("\"note\": \"kept\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"purpose\": \"tick\""), std::string::npos) << text;

  // What the listener had loaded is not in the file any more: nothing fires.
  firing = fire_held_alarms(path(), first.entries, fire_all);
  ASSERT_TRUE(firing.rewrite) << firing.rewrite.error();
  EXPECT_TRUE(firing.fired.empty());
  EXPECT_EQ(load_pulse_file(path()).entries, left);
  // The next firing moves the series on again.
  firing = fire_held_alarms(path(), left, fire_all);
  ASSERT_EQ(firing.fired, left);
  const std::vector<PulseEntry> later = load_pulse_file(path()).entries;
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].epoch, left[0].epoch + 60);
  EXPECT_EQ(later[1].epoch, left[1].epoch + kSecondsPerDay);
  // A cancel ends the series.
  auto cancelled = cancel_alarms(path(), CancelSelector{true, 0, std::nullopt});
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(load_pulse_file(path()).entries.empty());
}

// Catches: a rule that murl alarm writes in a form its own reader does not
// read back, or members a reader of only "epoch" and "message" (an earlier
// program) would no longer find as before.
TEST_F(AlarmStore, ARuleIsWrittenBesideTheMembersEveryReaderKnows) {
  const std::pair<AlarmRule, std::string> rules[] = {
      {AlarmRule{1800}, "\"every\": 1800"},
      {AlarmRule{0, "09:00"}, "\"daily\": \"09:00\""},
  };
  for (const auto& [rule, member] : rules) {
    remove_file_quietly(path());
    auto written = try_create_alarm(id, 1797843600, "stand up", std::nullopt, rule);
    ASSERT_TRUE(written) << written.error();
    const std::string text = slurp(path());
    EXPECT_EQ(ids_masked(text),
              "[\n  {\n    \"epoch\": 1797843600,\n    \"message\": \"stand up\",\n"
              "    \"purpose\": \"stand up\",\n    \"id\": \"<id>\",\n    " +
                  member + "\n  }\n]")
        << text;
    const auto entries = load_pulse_file(path()).entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].rule, rule);
  }
}

}  // namespace
}  // namespace kiv
