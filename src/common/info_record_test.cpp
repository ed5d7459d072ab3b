/*
 * Exercises the perch record from text to disk: parsing, serialising, whole-file replacement, pid
 * lookup, busy marking, and the session id and path helpers. Raw JSON built by doc() and with()
 * feeds the parser, while full_record() supplies the struct side, so parser and serialiser are
 * each held against hand-written text as well as against each other. Tests that touch files work
 * in a TempDir of their own, and several compare the directory's listing to prove that no
 * temporary file stays behind.
 */
#include "common/info_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/error.h"
#include "common/clock.h"
#include "common/murlery.h"
#include "common/test_support.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

// A record document with the six required keys; `pid` and `state` are JSON
// tokens, `extra` is appended inside the object.
std::string doc(const std::string& pid = "4321", const std::string& state = "\"listener\"",
                const std::string& extra = "") {
  // Both tokens go in verbatim, so a string pid must bring its own quotes: doc("4321") gives a
  // number, doc(R"("4321")") a string. The text has no white space and keeps the serialiser's key
  // order, which the byte-for-byte round trip depends on.
  return R"({"murl_id":"a","started":"2026-12-19 03:58:04 PST","mode":"msg","pid":)" + pid +
         R"(,"session_id":"s","state":)" + state + extra + "}";
}

// The extra text must begin with its own comma, because it directly follows the value of "state".
std::string with(const std::string& extra) { return doc("4321", "\"listener\"", extra); }

// The closing brace is left off so that a case can add keys to the entry first; every use must
// supply the "}" itself. Appending ,"name":"q"} makes an entry with a repeated key.
const std::string kEntry = R"({"name":"p","branch":"b","first_seen":"f","last_seen":"l")";

// Checks only whether a document is readable; the values are checked in the next test. Repeated
// keys are refused at either depth, even unknown ones, while a single unknown key may hold
// anything well formed. Null is accepted for the optional scalar fields but not for required ones
// or project_history. A pid number must be a plain integer token, so 12.0 and 1e3 fail although
// their values are whole.
TEST(ParseInfoJson, AcceptanceTable) {
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  } cases[] = {
      {"six required keys", doc(), true},
      {"white space around", " \n\t" + doc() + "\r\n ", true},
      {"byte-order mark", "\xEF\xBB\xBF" + doc(), false},
      {"trailing text", doc() + "x", false},
      {"second document", doc() + "{}", false},
      {"empty text", "", false},
      {"top level array", "[" + doc() + "]", false},
      {"repeated known key", with(R"(,"mode":"other")"), false},
      {"repeated unknown key", with(R"(,"extra":1,"extra":2)"), false},
      {"repeated key inside an entry",
       with(R"(,"project_history":[)" + kEntry + R"(,"name":"q"}])"), false},
      {"unknown key inside an entry", with(R"(,"project_history":[)" + kEntry + R"(,"x":[1]}])"),
       true},
      {"entry missing a key",
       with(R"(,"project_history":[{"name":"p","branch":"b","first_seen":"f"}])"), false},
      {"entry with a number",
       with(R"(,"project_history":[{"name":1,"branch":"b","first_seen":"f","last_seen":"l"}])"),
       false},
      {"pid at the top of its range", doc("4294967295"), true},
      {"pid above its range", doc("4294967296"), false},
      {"negative pid", doc("-1"), false},
      {"fractional pid", doc("12.5"), false},
      {"pid written as a float", doc("12.0"), false},
      {"pid with an exponent", doc("1e3"), false},
      {"pid as a string", doc(R"("4321")"), true},
      {"pid null", doc("null"), false},
      {"pid true", doc("true"), false},
      {"pid array", doc("[1]"), false},
      {"state spelled with a capital", doc("4321", R"("Live")"), false},
      {"state working", doc("4321", R"("working")"), true},
      {"state a number", doc("4321", "2"), false},
      {"unknown key holding an array", with(R"(,"extra":[1,{"a":null},"x"])"), true},
      {"parent_pid null", with(R"(,"parent_pid":null)"), true},
      {"parent_pid a string", with(R"(,"parent_pid":"12")"), false},
      {"parent_pid above its range", with(R"(,"parent_pid":4294967296)"), false},
      {"cwd null", with(R"(,"cwd":null,"parent_id":null,"agent_id":null)"), true},
      {"cwd a number", with(R"(,"cwd":5)"), false},
      {"project_history null", with(R"(,"project_history":null)"), false},
      {"project_history an object", with(R"(,"project_history":{})"), false},
      {"project_history bare names", with(R"(,"project_history":["proj","other"])"), true},
      {"project_history names and entries", with(R"(,"project_history":["proj",)" + kEntry + "}]"),
       true},
      {"project_history a number element", with(R"(,"project_history":[1])"), false},
      {"project_history a null element", with(R"(,"project_history":[null])"), false},
      {"invalid UTF-8 in a field", with("," + std::string("\"x\":\"\xC3\x28\"")), false},
      {"invalid UTF-8 in a key", with(",\"\xFF\":1"), false},
      {"murl_id null",
       R"({"murl_id":null,"started":"t","mode":"m","pid":1,"session_id":"s","state":"live"})",
       false},
      {"key in another case",
       R"({"Murl_id":"a","started":"t","mode":"m","pid":1,"session_id":"s","state":"live"})",
       false},
      {"pid missing", R"({"murl_id":"a","started":"t","mode":"m","session_id":"s","state":"live"})",
       false},
      {"session_id empty",
       R"({"murl_id":"a","started":"t","mode":"m","pid":1,"session_id":"","state":"live"})", true},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the message names
  // the row and its text.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_info_json(c.text).has_value(), c.readable) << c.what << ": " << c.text;
  }
}

// Covers what the acceptance table cannot show: which alternative of a variant was chosen, and how
// an absent value differs from a present one.
TEST(ParseInfoJson, ReadsTheValues) {
  const auto minimal = parse_info_json(doc());
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->murl_id, "a");
  EXPECT_EQ(minimal->started, "2026-12-19 03:58:04 PST");
  EXPECT_EQ(minimal->mode, "msg");
  EXPECT_EQ(minimal->pid, PidValue::number(4321));
  EXPECT_EQ(minimal->session_id, "s");
  EXPECT_EQ(minimal->state, PerchState::listener);
  EXPECT_EQ(minimal->parent_pid, std::nullopt);
  EXPECT_EQ(minimal->cwd, std::nullopt);
  EXPECT_TRUE(minimal->project_history.empty());

  // 4294967295 is the largest 32-bit unsigned value and must arrive unclipped; one more is refused
  // in the table above.
  EXPECT_EQ(parse_info_json(doc("4294967295"))->pid, PidValue::number(4294967295u));
  // Digits inside quotes stay a word and are not converted, so such a record has no numeric pid.
  EXPECT_EQ(parse_info_json(doc(R"("4321")"))->pid, PidValue::text("4321"));
  // Null reads the same as a missing key, whereas 0 is kept as a real value, so code must test for
  // presence and not for zero.
  EXPECT_EQ(parse_info_json(with(R"(,"parent_pid":null)"))->parent_pid, std::nullopt);
  EXPECT_EQ(parse_info_json(with(R"(,"parent_pid":0)"))->parent_pid, 0u);

  // Names and entries may alternate, and their order in the array has to survive.
  const auto mixed = parse_info_json(with(R"(,"project_history":["proj",)" + kEntry + "},\"x\"]"));
  ASSERT_TRUE(mixed.has_value());
  const std::vector<ProjectHistoryItem> expected{
      std::string("proj"), ProjectHistoryEntry{"p", "b", "f", "l"}, std::string("x")};
  EXPECT_EQ(mixed->project_history, expected);
}

// The list is written by hand, so a state added to the enum must be added here too or it goes
// untested.
TEST(PerchStateNames, RoundTripAllSeven) {
  const char* names[] = {"listener", "capsule", "live", "psyche", "spine", "touch", "working"};
  for (const char* name : names) {
    const auto state = perch_state_from_string(name);
    ASSERT_TRUE(state.has_value()) << name;
    EXPECT_EQ(to_string(*state), name);
  }
  // Matching is exact: another case or an empty name gives none, not a default state.
  EXPECT_EQ(perch_state_from_string("Listener"), std::nullopt);
  EXPECT_EQ(perch_state_from_string(""), std::nullopt);
}

// Sets every optional field and both history forms, and uses a state other than the default
// listener, so that a field lost on the way shows up in a comparison.
InfoJson full_record() {
  InfoJson r;
  r.murl_id = "a";
  r.started = "2026-12-19 03:58:04 PST";
  r.mode = "msg";
  r.pid = PidValue::number(4321);
  r.session_id = "s";
  r.state = PerchState::live;
  r.parent_pid = 77;
  r.parent_id = "p-id";
  r.agent_id = "ag";
  // The inner quotes force the serialiser to escape, and the parser to undo it.
  r.cwd = "C:/work/x \"q\"";
  r.project_history = {ProjectHistoryEntry{"n", "b", "f", "l"}, std::string("proj")};
  return r;
}

TEST(SerializeInfoJson, WritesKeysInOrderAndOmitsAbsentOnes) {
  InfoJson r = full_record();
  EXPECT_EQ(serialize_info_json(r),
            R"({"murl_id":"a","started":"2026-12-19 03:58:04 PST","mode":"msg","pid":4321,)"
            R"("session_id":"s","state":"live","parent_pid":77,"parent_id":"p-id","agent_id":"ag",)"
            R"("cwd":"C:/work/x \"q\"","project_history":[{"name":"n","branch":"b",)"
            R"("first_seen":"f","last_seen":"l"},"proj"]})");
  // Equality covers every field, so this also catches a key that is written but not read back.
  EXPECT_EQ(parse_info_json(serialize_info_json(r)), r);

  // With these fields cleared their keys must vanish altogether, not appear as null or as an empty
  // array.
  r.parent_pid.reset();
  r.parent_id.reset();
  r.agent_id.reset();
  r.cwd.reset();
  r.project_history.clear();
  // A word is written as a quoted JSON string, unlike the bare number above.
  r.pid = PidValue::text(kBusyPid);
  EXPECT_EQ(serialize_info_json(r),
            R"({"murl_id":"a","started":"2026-12-19 03:58:04 PST","mode":"msg","pid":"BUSY",)"
            R"("session_id":"s","state":"live"})");
}

TEST(SerializeInfoJson, MinimalDocumentRoundTripsByteForByte) {
  // Read and written again, a six-key record keeps exactly its six keys.
  const auto record = parse_info_json(doc());
  ASSERT_TRUE(record.has_value());
  // Holds only while doc() stays compact and in field order, since bytes are compared and not
  // values.
  EXPECT_EQ(serialize_info_json(*record), doc());
}

TEST(SerializeInfoJson, TextThatIsNotUtf8IsFatal) {
  InfoJson r = full_record();
  // The byte 0xFF never occurs in valid UTF-8.
  r.mode = "m\xFF";
  // Caught by hand because EXPECT_THROW would check the type but not the message; without the
  // ADD_FAILURE a call that returned normally would pass.
  try {
    (void)serialize_info_json(r);
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "Failed to serialize info.json");
  }
}

TEST(MakeInfoJson, BuildsAFreshRecord) {
  const auto r = make_info_json("a", "msg", 4321, "s", PerchState::psyche, std::nullopt, "/w");
  EXPECT_EQ(r.murl_id, "a");
  EXPECT_EQ(r.mode, "msg");
  EXPECT_EQ(r.pid, PidValue::number(4321));
  EXPECT_EQ(r.session_id, "s");
  EXPECT_EQ(r.state, PerchState::psyche);
  EXPECT_EQ(r.parent_pid, std::nullopt);
  EXPECT_EQ(r.cwd, "/w");
  EXPECT_EQ(r.parent_id, std::nullopt);
  EXPECT_EQ(r.agent_id, std::nullopt);
  EXPECT_TRUE(r.project_history.empty());
  // The stamp is the current local time, so only its shape can be checked: date, time and one of
  // three zone names.
  EXPECT_TRUE(
      std::regex_match(r.started, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
      << r.started;
  // The reverse combination of the two optional arguments: a parent but no working directory. An
  // empty session id is taken as given.
  const auto with_parent = make_info_json("a", "msg", 1, "", PerchState::listener, 9, std::nullopt);
  EXPECT_EQ(with_parent.parent_pid, 9u);
  EXPECT_EQ(with_parent.cwd, std::nullopt);
}

// The names in a directory.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // A directory iterator returns names in no specified order, so they are sorted to be comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteInfoJson, ReplacesTheWholeFileOwnerOnly) {
  TempDir dir;
  const fs::path file = dir.path() / kInfoName;
  // The old content is longer than the new record, so an overwrite in place without truncation
  // would leave a tail of x behind.
  ASSERT_FALSE(platform::write_private_file(file, std::string(4096, 'x')));
  const InfoJson r = full_record();
  write_info_json(file, r);
  EXPECT_EQ(slurp(file), serialize_info_json(r));
  // The owner-only mode is checked as permission bits, which apply on POSIX systems only.
  if (testing::kIsPosix) {
    EXPECT_EQ(testing::permission_bits(file), 0600);
  }
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{kInfoName}) << "a temporary file is left";
  EXPECT_EQ(read_info_json(file), r);
}

TEST(WriteInfoJson, FailuresAreFatal) {
  TempDir dir;
  try {
    // The parent directory does not exist, so the temporary file cannot be created beside the
    // target. The record itself is valid, hence the write message and not the serialise one.
    write_info_json(dir.path() / "missing" / kInfoName, full_record());
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "Failed to write info.json");
  }
  const fs::path file = dir.path() / kInfoName;
  write_info_json(file, full_record());
  InfoJson bad = full_record();
  // C0 80 is an overlong form of the zero byte, which UTF-8 forbids.
  bad.session_id = "\xC0\x80";
  EXPECT_THROW(write_info_json(file, bad), FatalError);
  // The text must be complete before the file is touched: a record that cannot be serialised
  // leaves the previous one in place.
  EXPECT_EQ(read_info_json(file), full_record()) << "a failed serialisation touched the file";
}

TEST(WriteInfoJson, ReadersNeverSeeAPartialRecord) {
  // Two records of different sizes written in turn; every read gets one of them.
  TempDir dir;
  const fs::path file = dir.path() / kInfoName;
  InfoJson small = full_record();
  small.project_history.clear();
  const InfoJson large = full_record();
  // A first record is in place before the writer starts, so a read that finds nothing is a real
  // failure and not a matter of timing.
  write_info_json(file, small);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // Even rounds write the large record and odd ones the small, so every replacement changes the
    // size, beginning with small to large.
    for (int i = 0; i < 400; ++i) write_info_json(file, i % 2 == 0 ? large : small);
    writing = false;
  });
  int reads = 0, bad_reads = 0;
  while (writing) {
    const auto record = read_info_json(file);
    ++reads;
    // An empty result counts as bad too: it would mean a missing file or a text cut short.
    if (!record || (*record != small && *record != large)) ++bad_reads;
    // Windows refuses to replace a file while it is open: a reader that
    // never pauses would keep the writer out altogether, as no reader of
    // this system does.
    if (!testing::kIsPosix) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The thread uses locals by reference, so it must end before they go; joining first also means
  // the listing below is taken with no write under way.
  writer.join();
  EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads";
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{kInfoName});
}

TEST(ReadPerchPid, NumericPidOnly) {
  TempDir dir;
  // No record exists yet, which gives none rather than an error.
  EXPECT_EQ(read_perch_pid(dir.path()), std::nullopt);
  const fs::path file = dir.path() / kInfoName;
  ASSERT_FALSE(platform::write_private_file(file, doc("4294967295")));
  EXPECT_EQ(read_perch_pid(dir.path()), 4294967295u);
  ASSERT_FALSE(platform::write_private_file(file, doc(R"("4321")")));
  EXPECT_EQ(read_perch_pid(dir.path()), std::nullopt);
  // The pid here is a good number, but the bad state makes the whole record unreadable, so no pid
  // is taken from it.
  ASSERT_FALSE(platform::write_private_file(file, doc("4321", R"("Live")")));
  EXPECT_EQ(read_perch_pid(dir.path()), std::nullopt);
}

TEST(MarkPerchBusy, ReplacesOnlyThePid) {
  TempDir dir;
  const fs::path file = dir.path() / kInfoName;
  // The input carries outer white space and an unknown key, so the result shows what a rewrite
  // keeps.
  ASSERT_FALSE(platform::write_private_file(
      file,
      " " +
          with(R"(,"parent_pid":1234,"extra":[1],"project_history":[)" + kEntry + R"(},"proj"])") +
          "\n"));
  mark_perch_busy(file);
  // The rewrite goes through InfoJson and not through text editing: known fields keep their
  // values, but the white space and "extra" are gone.
  const std::string busy =
      R"({"murl_id":"a","started":"2026-12-19 03:58:04 PST","mode":"msg","pid":"BUSY",)"
      R"("session_id":"s","state":"listener","parent_pid":1234,"project_history":[)" +
      kEntry + R"(},"proj"]})";
  EXPECT_EQ(slurp(file), busy);
  if (testing::kIsPosix) {
    EXPECT_EQ(testing::permission_bits(file), 0600);
  }
  // Marking twice must change nothing further, as the word is simply written again.
  mark_perch_busy(file);
  EXPECT_EQ(slurp(file), busy);
  EXPECT_EQ(read_perch_pid(dir.path()), std::nullopt);
}

TEST(MarkPerchBusy, IfOwnedMarksOnlyTheNamedListenersRecord) {
  TempDir dir;
  const fs::path file = dir.path() / kInfoName;
  write_info_json(
      file, make_info_json("a", "msg", 4321, "s", PerchState::live, std::nullopt, std::nullopt));
  mark_perch_busy_if_owned(file, 1234);  // an older listener of the same perch
  // 1234 is not the pid in the record, so the newer listener's 4321 stands.
  EXPECT_EQ(read_perch_pid(dir.path()), 4321u);
  mark_perch_busy_if_owned(file, 4321);
  EXPECT_EQ(read_perch_pid(dir.path()), std::nullopt);
  // The line above would also pass for a damaged record; this one shows that the record is still
  // readable and holds the busy word.
  EXPECT_EQ(read_info_json(file)->pid, PidValue::text(kBusyPid));
}

TEST(MarkPerchBusy, LeavesAnUnreadableRecordAlone) {
  TempDir dir;
  const fs::path file = dir.path() / kInfoName;
  mark_perch_busy(file);
  EXPECT_FALSE(fs::exists(file)) << "a missing record was created";
  // Three ways to be unreadable: not JSON at all, a field out of range, and a good record followed
  // by trailing text. The bytes must stay as they were in each case.
  for (const std::string& text : {std::string("not json"), doc("-1"), doc() + "x"}) {
    ASSERT_FALSE(platform::write_private_file(file, text));
    mark_perch_busy(file);
    EXPECT_EQ(slurp(file), text);
  }
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{kInfoName});
}

TEST(NewSessionId, NanosecondsDashPid) {
  // Readings taken before and after the call bracket the time inside the id, so no fixed clock is
  // needed.
  const auto before = unix_now_nanos().value();
  const std::string id = new_session_id();
  const auto after = unix_now_nanos().value();
  const auto dash = id.find('-');
  ASSERT_NE(dash, std::string::npos) << id;
  EXPECT_EQ(id.substr(dash + 1), std::to_string(platform::current_pid()));
  const std::string nanos = id.substr(0, dash);
  // Requiring digits first keeps std::stoll from throwing on bad text; present-day nanosecond
  // counts have 19 digits and fit in a signed 64-bit value.
  ASSERT_TRUE(std::regex_match(nanos, std::regex(R"(\d+)"))) << id;
  // Both bounds are inclusive because neighbouring clock readings can be equal.
  EXPECT_GE(std::stoll(nanos), before);
  EXPECT_LE(std::stoll(nanos), after);
}

// Only the prefix "//?/" is dropped, so a share path keeps its two leading slashes. Backslashes
// are replaced in the text itself, so the rows hold even where a backslash is an ordinary file
// name character. In the last row the undecodable part becomes EF BF BD, the UTF-8 form of U+FFFD;
// its literal is split because the following b would otherwise be read as another hex digit.
TEST(NormalizePath, Table) {
  struct Case {
    fs::path path;
    std::string expected;
  } cases[] = {
      {R"(\\?\C:\a\b)", "C:/a/b"},
      {"//?/C:/a", "C:/a"},
      {R"(\\server\share\x)", "//server/share/x"},
      {R"(C:\a\b)", "C:/a/b"},
      {"/home/u/x", "/home/u/x"},
      {fs::path("/tmp") / (testing::name_not_valid_text("a") += "b"),
       "/tmp/a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.path), c.expected) << c.expected;
}

}  // namespace
}  // namespace kiv
