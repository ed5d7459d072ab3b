#include "cli/tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "common/ids.h"
#include "common/murlery.h"
#include "common/spool.h"
#include "common/test_support.h"
#include "murl/murl_child_test_support.h"
#include "murl/new_alarm.h"
#include "murl/poll.h"
#include "platform/fs.h"
#include "platform/platform_test_support.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::MurlResult;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Catches: a control character reaching the terminal, an escape that cannot
// be told from the text (backslash), text mangled that needed no escape.
TEST(EscapeForTerminal, EscapesControlsAndKeepsText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text, é 日本 😀", "plain text, é 日本 😀"},
      {"a\nb", "a\\nb"},
      {"a\tb", "a\\tb"},
      {"back\\slash", "back\\\\slash"},
      {"\\n", "\\\\n"},
      {"\r", "\\x0D"},
      {"\x1b[31mred", "\\x1B[31mred"},
      {"\0"s, "\\x00"},
      {"\x7f", "\\x7F"},
      {"\x1f", "\\x1F"},
      {"\xc2\x9b"
       "2J",
       "\\xC2\\x9B2J"},            // U+009B, the one-byte CSI
      {"\xc2\x85", "\\xC2\\x85"},  // U+0085, next line
      {"\xc2\x80", "\\xC2\\x80"},
      {"\xc2\xa0", "\xc2\xa0"},  // U+00A0 is no control
      {"\xff", "\\xFF"},
      {"\xc3", "\\xC3"},
      {"\xc3(", "\\xC3("},
      {"\xc0\xaf", "\\xC0\\xAF"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"\xf0\x9f\x98", "\\xF0\\x9F\\x98"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(escape_for_terminal(text), escaped) << text;
  }
}

// Catches: any single byte or C1 control that gets through raw.
TEST(EscapeForTerminal, NoOutputByteCanDriveTheTerminal) {
  std::vector<std::string> inputs;
  for (int b = 0; b < 256; ++b) inputs.push_back(std::string(1, static_cast<char>(b)));
  for (int b = 0x80; b < 0xC0; ++b) inputs.push_back("\xc2"s + static_cast<char>(b));
  for (const std::string& input : inputs) {
    const std::string out = escape_for_terminal(input);
    for (const char c : out) {
      const auto u = static_cast<unsigned char>(c);
      EXPECT_FALSE(u < 0x20 || u == 0x7F) << fmt::format("input {:02x}", input.back());
    }
    const bool c1 =
        out.size() == 2 && out[0] == '\xc2' && static_cast<unsigned char>(out[1]) < 0xA0;
    EXPECT_FALSE(c1) << "C1 control passed through";
  }
}

// Catches: an age that overflows for rows with absurd creation times.
TEST(MessageAge, NowMinusCreationSaturated) {
  struct Case {
    std::int64_t now, created, age;
  };
  const std::vector<Case> cases = {
      {100, 40, 60},    {100, 100, 0},    {100, 150, -50},  {100, kMin, kMax},
      {0, kMax, -kMax}, {-2, kMax, kMin}, {kMax, -1, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_age(c.now, c.created), c.age) << c.now << " - " << c.created;
  }
}

// Catches: an unescaped sender, a missing field, a missing line end.
TEST(PeekLine, TabSeparatedFieldsWithEscapedSenderAndBody) {
  EXPECT_EQ(peek_line(SpoolRow{7, "bob\tx", "a\nb\x1b", 40}, 100), "7\tbob\\tx\t60\ta\\nb\\x1B\n");
  EXPECT_EQ(peek_line(SpoolRow{8, "", "", 100}, 100), "8\t\t0\t\n");
}

// The tools run as the murl program, in a home of the test's own.
class ToolsTest : public testing::HomeTest {
 protected:
  ToolsTest() { fs::create_directories(scratch); }

  MurlResult murl(const std::vector<std::string>& args, std::string_view input = {}) const {
    return testing::run_murl(scratch, home(), args, input);
  }

  static std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    return fields;
  }

  const fs::path scratch = root() / "scratch";
};

// The width of a line on a terminal: its code points.
std::size_t columns(const std::string& line) {
  std::size_t n = 0;
  for (const char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Catches: an alarm set in a zone that the system cannot read, taken
// silently for UTC, or a warning repeated.
TEST_F(ToolsTest, AlarmSaysOnceThatAnUnreadableTzWasIgnored) {
  if (testing::kIsPosix) GTEST_SKIP() << "the C library reads TZ itself";
  testing::ScopedEnv tz("TZ", "Mars/Olympus_Mons");
  const MurlResult r = murl({"alarm", "agent", "+60", "tea"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string said = "murl alarm: TZ \"Mars/Olympus_Mons\" names no time zone";
  const std::size_t first = r.err.find(said);
  EXPECT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(said, first + 1), std::string::npos) << r.err;
}

// Catches: help that speaks of another system than the one it runs on
// (POSIX variables, signals and shell syntax on Windows, or the reverse).
TEST_F(ToolsTest, HelpNamesTheWaysOfTheSystemItRunsOn) {
  const std::vector<std::string> posix = {"$XDG_DATA_HOME", "~/.local/share", "SIGTERM",
                                          "murl poll alice listen &"};
  const std::vector<std::string> windows = {"%LOCALAPPDATA%\\kiv", "%USERPROFILE%\\AppData",
                                            "closing its window",
                                            "start /b murl poll alice listen"};
  const auto& own = testing::kIsPosix ? posix : windows;
  const auto& other = testing::kIsPosix ? windows : posix;
  std::string help;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"poll", "--help"}}) {
    const MurlResult r = murl(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    help += r.out;
  }
  for (const std::string& word : own) EXPECT_NE(help.find(word), std::string::npos) << word;
  for (const std::string& word : other) EXPECT_EQ(help.find(word), std::string::npos) << word;
}

// Catches: a help request that fails, explains nothing, does not fit an
// 80-column terminal, or (for -h) is refused by a command.
TEST_F(ToolsTest, HelpExplainsEveryCommand) {
  const std::vector<std::string> all_words = {"perch", "spool",    "pulse file", "mode",
                                              "live",  "psyche",   "companion",  "Exit codes",
                                              "64",    "Example:", "NO_COLOR",   "CLICOLOR_FORCE"};
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"--help"}, all_words},
      {{"-h"}, {"poll", "send", "alarm", "alarms", "cancel", "list", "stop", "peek"}},
      {{"send", "--help"}, {"to_id", "body", "--from", "standard input", "\"--\"", "Example:"}},
      {{"send", "-h"}, {"to_id", "Exit codes"}},
      {{"alarm", "-h"},
       {"murl_id", "when", "+N", "1h30m", "14:30", "YYYY-MM-DDT09:00", "--past", "--every",
        "--daily", "murl alarm alice 5m --"}},
      {{"help", "alarm"},
       {"murl_id", "when", "+N", "1h30m", "14:30", "YYYY-MM-DDT09:00", "--past"}},
      {{"help"}, all_words},
      {{"help"}, {"75 murl send"}},
      {{"alarms", "-h"}, {"murl_id", "--json", "Example:"}},
      {{"cancel", "-h"}, {"--at", "--message", "--all", "Example:"}},
      {{"list", "-h"}, {"--json", "running", "Example:"}},
      {{"stop", "-h"}, {"--wait", "70", "Example:"}},
      {{"peek", "--help"}, {"murl_id", "undelivered"}},
      {{"poll", "-h"},
       {"--poll-ms", "--exit-after", "Ctrl-C", testing::kIsPosix ? "SIGTERM" : "closing its window",
        "murl stop", "ready", "signoff", "leftover", "--once", "NO_COLOR", "CLICOLOR_FORCE"}},
  };
  for (const auto& [args, words] : cases) {
    const std::string shown = fmt::format("{}", fmt::join(args, " "));
    const MurlResult r = murl(args);
    EXPECT_EQ(r.exit_code, 0) << shown << r.err;
    for (const std::string& word : words) {
      EXPECT_NE(r.out.find(word), std::string::npos) << shown << " lacks " << word;
    }
    for (const std::string& line : testing::lines_of(r.out)) {
      EXPECT_LE(columns(line), 80u) << shown << ": " << line;
    }
  }
  // Each command names its own exit codes and no other command's.
  const std::vector<std::tuple<std::string, std::string, std::string>> codes = {
      {"send", "0 delivered, spooled or relayed", "42"},
      {"stop", "1 none was running", "42"},
      {"alarm", "0 set", "1 "},
      {"cancel", "1 no pending alarm matches", "2 and 42"},
      {"poll", "2 and 42 hand-off signals", "none was running"},
  };
  for (const auto& [command, has, lacks] : codes) {
    const MurlResult r = murl({command, "--help"});
    const std::size_t at = r.out.find("Exit codes:");
    ASSERT_NE(at, std::string::npos) << command;
    const std::string exit_codes = r.out.substr(at);
    EXPECT_NE(exit_codes.find(has), std::string::npos) << command << ":\n" << exit_codes;
    EXPECT_EQ(exit_codes.find(lacks), std::string::npos) << command << ":\n" << exit_codes;
  }
  // Each command's examples are of that command.
  for (const char* command : {"alarm", "alarms", "cancel", "stop", "peek", "poll"}) {
    EXPECT_EQ(murl({command, "--help"}).out.find("murl send"), std::string::npos) << command;
  }
  const MurlResult version = murl({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_NE(version.out.find("kiv v"), std::string::npos) << version.out;
  EXPECT_FALSE(entry_exists(home()));
}

// Catches: a command whose words or help change when murl sets up that
// command alone (a command line that names one does), against its help
// with every command set up (murl help <command>).
TEST_F(ToolsTest, ACommandAloneHasTheSameHelpAsAmongAll) {
  for (const char* command : {"poll", "send", "alarm", "alarms", "cancel", "list", "forget",
                              "doctor", "stop", "peek", "bridge", "mcp", "completion"}) {
    const MurlResult alone = murl({command, "--help"});
    const MurlResult among_all = murl({"help", command});
    ASSERT_EQ(alone.exit_code, 0) << command << alone.err;
    ASSERT_EQ(among_all.exit_code, 0) << command << among_all.err;
    EXPECT_EQ(alone.out, among_all.out) << command;
  }
}

// Catches: an error that does not name what is wrong, or that leaves the
// user without the way out (a text that begins with "-" goes after "--").
TEST_F(ToolsTest, ErrorsNameWhatIsWrong) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{}, "a command is required"},
      {{"--frob"}, "unknown option '--frob'"},
      {{"send", "b", "-hello"}, "'-hello'"},
      {{"send", "b", "-hello"}, "goes after \"--\""},
      {{"alarm", "b", "+5", "-h-wait"}, "goes after \"--\""},
      {{"poll", "x", "listen", "--exit-after", "010"}, "\"010\" is not a plain decimal"},
      {{"poll", "x", "listen", "--exit-after", "18446744073709551616"}, "out of range"},
      {{"alarm", "b", "1h1h", "m"}, "\"1h1h\" is not a time"},
      {{"cancel", "b"}, "--at EPOCH or --all"},
      {{"sned", "b", "hi"}, "unknown command 'sned'; did you mean 'send'?"},
      {{"alamrs", "b"}, "did you mean 'alarms'?"},
      {{"help", "canc"}, "unknown command 'canc'; did you mean 'cancel'?"},
      {{"send", "b"}, "body is required (murl send --help explains it)"},
  };
  for (const auto& [args, part] : cases) {
    const std::string shown = fmt::format("{}", fmt::join(args, " "));
    const MurlResult r = murl(args);
    EXPECT_EQ(r.exit_code, 64) << shown;
    EXPECT_NE(r.err.find(part), std::string::npos) << shown << "\n" << r.err;
    EXPECT_EQ(testing::lines_of(r.err).size(), 1u) << shown << ": one line, not\n" << r.err;
  }
}

// The manual page as a reader sees it: roff's escapes undone.
std::string page_text(std::string page) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\\-", "-"}, {"\\e", "\\"}, {"\\&", ""}, {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""}}) {
    for (std::size_t at; (at = page.find(from)) != std::string::npos;)
      page.replace(at, from.size(), to);
  }
  return page;
}

// Catches: a manual page that lacks a command, an option, or a line of a
// command's help text (its footer: what it does, examples, exit codes), or
// that was written from other definitions than the help.
TEST_F(ToolsTest, ManualPageSaysWhatEachCommandsHelpSays) {
  const MurlResult page = murl({"man-page"});
  ASSERT_EQ(page.exit_code, 0) << page.err;
  const std::string text = page_text(page.out);
  for (const std::string command : {"poll", "send", "alarm", "alarms", "cancel", "list", "stop",
                                    "peek", "completion", "help"}) {
    const std::size_t section = text.find(".SS \"murl " + command + " ");
    ASSERT_NE(section, std::string::npos) << command;
    const std::string own = text.substr(section, text.find(".SS", section + 1) - section);
    const MurlResult help = murl({command, "--help"});
    ASSERT_EQ(help.exit_code, 0) << command;
    // Everything after the options' table is the footer, line for line.
    const std::size_t footer = help.out.find("\n\n", help.out.find("Options:"));
    ASSERT_NE(footer, std::string::npos) << command;
    for (const std::string& line : testing::lines_of(help.out.substr(footer + 2))) {
      if (line.empty()) continue;
      EXPECT_NE(own.find(line + "\n"), std::string::npos) << command << " lacks: " << line;
    }
    for (const std::string& word : testing::lines_of(help.out.substr(0, footer))) {
      const std::size_t dashes = word.find("--");
      if (dashes == std::string::npos || word.find("--help") != std::string::npos) continue;
      const std::string option = word.substr(dashes, word.find_first_of(" ,", dashes) - dashes);
      EXPECT_NE(own.find(option), std::string::npos) << command << " lacks " << option;
    }
  }
}

// Catches: a text that begins with "-" refused even after "--", or taken
// for an option there.
TEST_F(ToolsTest, TextsThatBeginWithADashGoAfterTheSeparator) {
  const MurlResult sent = murl({"send", "b", "--", "-h"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  const MurlResult alarm = murl({"alarm", "b", "+60", "--", "--help me"});
  EXPECT_EQ(alarm.exit_code, 0) << alarm.err;
  auto rows = peek_undelivered("b", murlery_dir());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "-h");
  const auto entries = load_pulse_file(home() / kPulsesName / "b.json").entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "--help me");
}

// Catches: bad input written anyway, reported as success, or refused with
// another code than the usage error.
TEST_F(ToolsTest, BadInputIsRefusedAndWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  // Arguments that are not valid text. Windows hands arguments on as UTF-16,
  // where only a lone surrogate is not text.
  const std::string bad(testing::kNotValidText);
  const std::string cut_short = testing::kIsPosix ? "\xc3\x28" : bad;
  const std::vector<Case> cases = {
      {{}, ""},
      {{"frobnicate"}, ""},
      {{"send", "b"}, ""},
      {{"send", "", "hi"}, ""},
      {{"send", "a/b", "hi"}, ""},
      {{"send", "..", "hi"}, ""},
      {{"send", "b\x01", "hi"}, ""},
      {{"send", "b" + bad, "hi"}, ""},
      {{"send", "b", "hi", "--from", ""}, ""},
      {{"send", "b", "hi", "--from", "x\\y"}, ""},
      {{"send", "b", cut_short}, ""},
      {{"send", "b", "-"}, "valid, then \xff"},
      {{"send", "b", "-hello"}, ""},
      {{"send", "b", "__REPLY_TO__:boss\nmessage"}, ""},
      {{"send", "b", "-"}, "__REPLY_TO__:boss\nmessage"},
      {{"alarm", "x", "+5"}, ""},
      {{"alarm", "x/y", "+5", "m"}, ""},
      {{"alarm", "x", "+5", bad}, ""},
      {{"alarm", "x", "soon", "m"}, ""},
      {{"alarm", "x", "+-5", "m"}, ""},
      {{"alarm", "x", " 5", "m"}, ""},
      {{"alarm", "x", "9223372036854775808", "m"}, ""},
      {{"alarm", "x", "+9223372036854775807", "m"}, ""},
      {{"alarm", "x", "+007", "m"}, ""},
      {{"alarm", "x", "1700000000", "m"}, ""},
      {{"alarm", "x", "2020-01-01T00:00Z", "m"}, ""},
      {{"alarm", "x", "+5", "m", "--past", "extra"}, ""},
      {{"poll", "x", "listen", "--exit-after", "010"}, ""},
      {{"poll", "x", "listen", "--exit-after", "0x3"}, ""},
      {{"poll", "x", "listen", "--exit-after", "-1"}, ""},
      {{"poll", "x", "listen", "--exit-after", "18446744073709551616"}, ""},
      {{"poll", "x", "listen", "--exit-after", "+5"}, ""},
      {{"poll", "x", "listen", "--exit-after", "5s"}, ""},
      {{"poll", "x", "listen", "--poll-ms", "0100"}, ""},
      {{"poll", "x", "listen", "--poll-ms", "0"}, ""},
      {{"poll", "x", "listen", "--bogus"}, ""},
      {{"stop", "x", "--wait", "05"}, ""},
      {{"stop", "x", "--wait", "86401"}, ""},
      {{"cancel", "x"}, ""},
      {{"cancel", "x", "--at", "010"}, ""},
      {{"cancel", "x", "--at", "soon"}, ""},
      {{"cancel", "x", "--all", "--at", "5"}, ""},
      {{"cancel", "x", "--message", "m"}, ""},
      {{"cancel", "x/y", "--all"}, ""},
      {{"alarms", "x/y"}, ""},
      {{"alarms", "x", "extra"}, ""},
      {{"list", "extra"}, ""},
      {{"stop", ""}, ""},
      {{"peek"}, ""},
      {{"peek", ""}, ""},
      {{"peek", "a/b"}, ""},
      {{"peek", "x", "extra"}, ""},
  };
  for (const Case& c : cases) {
    const std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    const MurlResult r = murl(c.args, c.input);
    EXPECT_EQ(r.exit_code, 64) << shown << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_FALSE(entry_exists(home())) << shown;
    fs::remove_all(home());  // one case that wrote must not fail the next
  }
}

// Catches: a body changed on its way (blanks trimmed, line ends lost or
// translated, stdin read short), a lost sender, a recipient that never ran
// warned about only at the first send, peek marking rows delivered
// or printing raw control characters.
TEST_F(ToolsTest, SendSpoolsTheExactTextAndPeekShowsItEscaped) {
  const std::string argument_body = " two\tcols\nline \x1b[2J\\ poll ";
  const std::string stdin_body = "from stdin\r\nbytes\n";
  const MurlResult first = murl({"send", "b", argument_body, "--from", "alice"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "spooled\nno listener has run as 'b'; queued for when one does\n");
  const MurlResult second = murl({"send", "b", "-"}, stdin_body);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // The perch that the first send made is no sign of a listener.
  EXPECT_EQ(second.err, first.err);
  EXPECT_EQ(first.out + second.out, "");

  auto rows = peek_undelivered("b", murlery_dir());
  ASSERT_TRUE(rows) << to_string(rows.error());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].from_id, "alice");
  EXPECT_EQ((*rows)[0].body, argument_body);
  EXPECT_EQ((*rows)[1].from_id, "");
  EXPECT_EQ((*rows)[1].body, stdin_body);

  const MurlResult peek = murl({"peek", "b"});
  EXPECT_EQ(peek.exit_code, 0) << peek.err;
  const auto lines = testing::lines_of(peek.out);
  ASSERT_EQ(lines.size(), 2u) << peek.out;
  const std::vector<std::vector<std::string>> expected = {
      {std::to_string((*rows)[0].id), "alice", " two\\tcols\\nline \\x1B[2J\\\\ poll "},
      {std::to_string((*rows)[1].id), "", "from stdin\\x0D\\nbytes\\n"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto fields = fields_of(lines[i]);
    ASSERT_EQ(fields.size(), 4u) << lines[i];
    EXPECT_EQ(fields[0], expected[i][0]);
    EXPECT_EQ(fields[1], expected[i][1]);
    EXPECT_GE(std::stoll(fields[2]), 0);
    EXPECT_LE(std::stoll(fields[2]), 5);
    EXPECT_EQ(fields[3], expected[i][2]);
  }
  // A second look shows the same rows (only their age may have grown).
  const auto again = testing::lines_of(murl({"peek", "b"}).out);
  ASSERT_EQ(again.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto fields = fields_of(lines[i]);
    auto later = fields_of(again[i]);
    fields.erase(fields.begin() + 2);
    later.erase(later.begin() + 2);
    EXPECT_EQ(later, fields);
  }
  auto drained = drain_messages("b", murlery_dir());
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->size(), 2u) << "peek marked rows delivered";
  EXPECT_EQ(murl({"peek", "b"}).out, "");
}

// Catches: standard input read in one chunk only.
TEST_F(ToolsTest, SendReadsAllOfALargeStandardInput) {
  std::string body;
  while (body.size() < 300'000) body += "line " + std::to_string(body.size()) + " é\n";
  const MurlResult r = murl({"send", "big", "-", "--from", "me"}, body);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto rows = peek_undelivered("big", murlery_dir());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, body);
}

// Catches: an age of the wrong sign or from the wrong column, delivered rows
// listed.
TEST_F(ToolsTest, PeekListsUndeliveredRowsWithTheirAge) {
  const std::int64_t now = now_epoch_seconds();
  {
    auto conn = open_spool("aged", murlery_dir());
    ASSERT_TRUE(conn);
    const std::string sql = fmt::format(
        "INSERT INTO messages (from_id, body, created_at, delivered) VALUES "
        "('old', 'first', {}, 0), ('gone', 'delivered', {}, 1), ('ahead', 'last', {}, 0)",
        now - 1000, now - 500, now + 50);
    ASSERT_TRUE(conn->execute(sql));
  }
  const MurlResult r = murl({"peek", "aged"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = testing::lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  const auto old_fields = fields_of(lines[0]);
  const auto ahead_fields = fields_of(lines[1]);
  ASSERT_EQ(old_fields.size(), 4u);
  ASSERT_EQ(ahead_fields.size(), 4u);
  EXPECT_EQ(old_fields[1], "old");
  EXPECT_GE(std::stoll(old_fields[2]), 1000);
  EXPECT_LE(std::stoll(old_fields[2]), 1005);
  EXPECT_EQ(ahead_fields[1], "ahead");
  EXPECT_LE(std::stoll(ahead_fields[2]), -45);
  EXPECT_GE(std::stoll(ahead_fields[2]), -50);
}

// Catches: a row of another program whose body is a blob or not UTF-8
// failing the whole listing (everything behind it unseen), or its bytes
// reaching the terminal unescaped.
TEST_F(ToolsTest, PeekShowsANonTextRowEscapedBetweenGoodOnes) {
  ASSERT_EQ(murl({"send", "mixed", "one"}).exit_code, 0);
  {
    auto conn = open_spool("mixed", murlery_dir());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->execute("INSERT INTO messages (from_id, body, created_at) VALUES "
                      "('', x'6869', 0), (x'78ff', CAST(x'1b5b326aff' AS TEXT), 0)"));
  }
  ASSERT_EQ(murl({"send", "mixed", "two"}).exit_code, 0);
  const MurlResult r = murl({"peek", "mixed"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = testing::lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  std::vector<std::pair<std::string, std::string>> shown;
  for (const std::string& line : lines) {
    const auto fields = fields_of(line);
    ASSERT_EQ(fields.size(), 4u) << line;
    shown.emplace_back(fields[1], fields[3]);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"", "one"}, {"", "hi"}, {"x\\xFF", "\\x1B[2j\\xFF"}, {"", "two"}};
  EXPECT_EQ(shown, expected);
}

// Catches: peek creating the home, the murlery or the perch it looks at.
TEST_F(ToolsTest, PeekWithoutASpoolPrintsAndCreatesNothing) {
  MurlResult r = murl({"peek", "nobody"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(entry_exists(home()));

  ASSERT_EQ(murl({"send", "somebody", "hi"}).exit_code, 0);
  r = murl({"peek", "nobody"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(entry_exists(home() / kMurleryName / "nobody"));
}

// Catches: a time not counted from now, an epoch altered, a negative epoch
// taken for an option, a past time refused inside the grace minute or
// taken without --past, the message changed, a due time not shown back.
TEST_F(ToolsTest, AlarmAppendsTheDueEpochAndMessage) {
  testing::ScopedEnv tz("TZ", testing::kZones.utc);  // inherited by the program
  struct Case {
    std::vector<std::string> when;  // the time argument, then options
    std::int64_t epoch;             // from now, when relative
    bool relative;
    std::string shown_due = {};  // the local due time it must say, when fixed
  };
  const std::vector<Case> cases = {
      {{"+30"}, 30, true},
      {{"5m"}, 300, true},
      {{"+1h30m"}, 5400, true},
      {{"-30"}, -30, true},
      {{"2099-01-01T09:00Z"}, 4070941200, false, "2099-01-01 09:00:00 +00:00"},
      {{"2099-01-01T10:00+01:00"}, 4070941200, false, "2099-01-01 09:00:00 +00:00"},
      {{"1700000000", "--past"}, 1700000000, false, "2023-11-14 22:13:20 +00:00"},
      // Windows has no local time before 1970.
      {{"-5", "--past"}, -5, false, testing::kIsPosix ? "1969-12-31 23:59:55 +00:00" : ""},
  };
  const std::string message = "wake up, \"x\"\n\tnow é";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::int64_t before = now_secs();
    std::vector<std::string> args = {"alarm", "x"};
    // "-30" from now is formed here: a time half a minute ago is no past time.
    args.push_back(c.when[0] == "-30" ? std::to_string(before - 30) : c.when[0]);
    args.push_back(message);
    args.insert(args.end(), c.when.begin() + 1, c.when.end());
    const MurlResult r = murl(args);
    const std::int64_t after = now_secs();
    ASSERT_EQ(r.exit_code, 0) << c.when[0] << r.err;
    const auto entries = load_pulse_file(home() / kPulsesName / "x.json").entries;
    ASSERT_EQ(entries.size(), i + 1) << c.when[0];
    const PulseEntry& entry = entries.back();
    EXPECT_EQ(entry.message, message);
    if (c.relative) {
      EXPECT_GE(entry.epoch, before + c.epoch) << c.when[0];
      EXPECT_LE(entry.epoch, after + c.epoch) << c.when[0];
    } else {
      EXPECT_EQ(entry.epoch, c.epoch) << c.when[0];
    }
    const std::string due = c.shown_due.empty() ? "" : c.shown_due + ", ";
    EXPECT_TRUE(r.err.starts_with("alarm " + alarm_short_id(entry) + " for x due " + due)) << r.err;
    EXPECT_TRUE(r.err.ends_with(fmt::format(" (epoch {})\n", entry.epoch))) << r.err;
    const bool ahead = entry.epoch >= after;
    EXPECT_NE(r.err.find(ahead ? ", in " : " ago ("), std::string::npos) << r.err;
  }
}

// Catches: a clock time or local date read in UTC or in the test's zone
// instead of the program's own.
TEST_F(ToolsTest, AlarmReadsLocalTimesInTheProgramsZone) {
  testing::ScopedEnv tz("TZ", testing::kZones.los_angeles);
  const std::int64_t before = now_secs();
  MurlResult r = murl({"alarm", "x", "14:30", "m"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto entries = load_pulse_file(home() / kPulsesName / "x.json").entries;
  ASSERT_EQ(entries.size(), 1u);
  // 14:30 in December in Los Angeles is 22:30 UTC, within the next day.
  EXPECT_EQ(entries[0].epoch % 86400, 22 * 3600 + 30 * 60);
  EXPECT_GT(entries[0].epoch, before - 1);
  EXPECT_LE(entries[0].epoch, before + 86400);
  EXPECT_NE(r.err.find(" 14:30:00 -08:00, in "), std::string::npos) << r.err;

  r = murl({"alarm", "x", "2099-06-01T09:00", "m"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  entries = load_pulse_file(home() / kPulsesName / "x.json").entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].epoch, 4084012800);  // 16:00 UTC: summer time, -07:00
  EXPECT_TRUE(r.err.starts_with("alarm " + alarm_short_id(entries[1]) +
                                " for x due 2099-06-01 09:00:00 -07:00, in "))
      << r.err;
}

// Catches: an id too long for its files accepted and failing half-way, or
// the longest one that fits refused.
TEST_F(ToolsTest, IdsAreAsLongAsTheirFileNamesAllow) {
  const std::string longest(kMaxMurlIdBytes, 'i');
  const std::string too_long(kMaxMurlIdBytes + 1, 'i');
  const std::vector<std::vector<std::string>> refused = {
      {"send", too_long, "hi"},
      {"send", "b", "hi", "--from", too_long},
      {"alarm", too_long, "+5", "m"},
      {"poll", too_long, "listen", "--exit-after", "0"},
      {"stop", too_long},
      {"alarms", too_long},
      {"cancel", too_long, "--all"},
      {"peek", too_long},
  };
  for (const auto& args : refused) {
    const MurlResult r = murl(args);
    EXPECT_EQ(r.exit_code, 64) << args[0];
    EXPECT_NE(r.err.find("bytes long"), std::string::npos) << args[0] << r.err;
    EXPECT_FALSE(entry_exists(home())) << args[0];
  }
  if (!testing::kIsPosix) {
    GTEST_SKIP() << "paths that long need Windows' long-path support";
  }
  MurlResult r = murl({"alarm", longest, "+60", "m"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = murl({"send", longest, "hi"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = murl({"cancel", longest, "--all"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = murl({"poll", longest, "listen", "--exit-after", "0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Catches: an id that names no file, another file or a device on Windows
// (and so cannot move between machines) taken by any command that takes one,
// or refused without saying why.
TEST_F(ToolsTest, IdsThatAreNotPortableAreRefusedEverywhere) {
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"a<b", "'<'"},           {"a>b", "'>'"},     {"C:x", "':'"},         {"a\"b", "'\"'"},
      {"a|b", "'|'"},           {"a?b", "'?'"},     {"a*b", "'*'"},         {"trail.", "end with"},
      {"trail ", "end with"},   {"CON", "device"},  {"nul", "device"},      {"Aux.txt", "device"},
      {"prn.tar.gz", "device"}, {"com1", "device"}, {"LPT9.log", "device"}, {"con .x", "device"},
  };
  for (const auto& [id, why] : ids) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"send", id, "hi"},
             {"send", "b", "hi", "--from", id},
             {"alarm", id, "+5", "m"},
             {"poll", id, "listen", "--exit-after", "0"},
             {"stop", id},
             {"alarms", id},
             {"cancel", id, "--all"},
             {"peek", id},
         }) {
      const MurlResult r = murl(args);
      EXPECT_EQ(r.exit_code, 64) << args[0] << " '" << id << "'\n" << r.err;
      EXPECT_NE(r.err.find(why), std::string::npos) << args[0] << " '" << id << "'\n" << r.err;
      EXPECT_EQ(r.out, "") << args[0] << " '" << id << "'";
      EXPECT_FALSE(entry_exists(home())) << args[0] << " '" << id << "'";
    }
  }
  for (const std::string id : {"console", "com10", "lpt", "a.con", "nul-ish", ".dot", "é"}) {
    const MurlResult r = murl({"send", id, "hi"});
    EXPECT_EQ(r.exit_code, 0) << id << "\n" << r.err;
  }
}

// Catches: an id that differs from a perch's only in case delivered into
// that perch on a system that ignores case (or into a second one where case
// counts), the listener started under it, or an old id in use locked out.
TEST_F(ToolsTest, AnIdThatDiffersFromAPerchOnlyInCaseIsRefused) {
  ASSERT_EQ(murl({"send", "alice", "first"}).exit_code, 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"send", "Alice", "hi"},
           {"send", "b", "hi", "--from", "ALICE"},
           {"alarm", "aLiCe", "+5", "m"},
           {"poll", "Alice", "listen", "--exit-after", "0"},
           {"peek", "ALICE"},
       }) {
    const MurlResult r = murl(args);
    EXPECT_EQ(r.exit_code, 64) << args[0] << "\n" << r.err;
    EXPECT_NE(r.err.find("'alice'"), std::string::npos) << args[0] << "\n" << r.err;
  }
  std::vector<std::string> perches;
  for (const auto& entry : fs::directory_iterator(home() / kMurleryName)) {
    if (entry.is_directory()) perches.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(perches, std::vector<std::string>{"alice"});
  EXPECT_FALSE(entry_exists(home() / kPulsesName / "aLiCe.json"));
  EXPECT_EQ(murl({"send", "alice", "second"}).exit_code, 0);
  const MurlResult peek = murl({"peek", "alice"});
  EXPECT_EQ(peek.exit_code, 0) << peek.err;
  EXPECT_NE(peek.out.find("second"), std::string::npos);
  if (!testing::kIsPosix) return;
  // A perch made before ids had to be portable stays usable here.
  ASSERT_TRUE(fs::create_directories(home() / kMurleryName / "old:id"));
  const MurlResult old = murl({"send", "old:id", "still"});
  EXPECT_EQ(old.exit_code, 0) << old.err;
}

// Catches: `murl alarm` growing a pulse file past what is read (every alarm
// of the id would then stop without a word), or a reader that meets such a
// file giving up on it in silence or replacing it.
TEST_F(ToolsTest, APulseFileIsNeverGrownPastWhatIsReadAndReadersSaySoWhenOneIs) {
  const fs::path pulse = pulse_file_path("big");
  const auto fill = [&](std::size_t size) {
    std::string message(size - 100, 'm');
    save_pulse_file(pulse, {{1, message}});
    message.resize(message.size() + size - fs::file_size(pulse), 'm');
    save_pulse_file(pulse, {{1, message}});
    ASSERT_EQ(fs::file_size(pulse), size);
  };
  ASSERT_EQ(murl({"send", "big", "a perch for the list"}).exit_code, 0);
  fill(kPulseFileMaxBytes - 20);
  const std::string before = testing::slurp(pulse);
  MurlResult r = murl({"alarm", "big", "+60", "one alarm too many"});
  EXPECT_EQ(r.exit_code, 70) << r.err;
  EXPECT_NE(r.err.find("2 alarms"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(std::to_string(kPulseFileMaxBytes)), std::string::npos) << r.err;
  EXPECT_TRUE(testing::slurp(pulse) == before);

  fill(kPulseFileMaxBytes + 1);
  const std::string over = testing::slurp(pulse);
  const std::string size_text = std::to_string(kPulseFileMaxBytes + 1) + " bytes";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"alarms", "big"},
           {"alarm", "big", "+60", "m"},
           {"cancel", "big", "--all"},
       }) {
    r = murl(args);
    EXPECT_EQ(r.exit_code, 70) << args[0] << "\n" << r.err;
    EXPECT_NE(r.err.find(size_text), std::string::npos) << args[0] << "\n" << r.err;
  }
  r = murl({"list"});
  EXPECT_NE(r.err.find(size_text), std::string::npos) << r.err;
  r = murl({"poll", "big", "listen", "--exit-after", "0"});
  EXPECT_NE(r.err.find(size_text), std::string::npos) << r.err;
  EXPECT_TRUE(testing::slurp(pulse) == over);

  // Alarms that are kept but cannot be counted are not none: an id that has
  // only them is listed without a count, and murl forget keeps them.
  const fs::path only_alarms = pulse_file_path("huge");
  fs::copy_file(pulse, only_alarms);
  r = murl({"list", "--json"});
  const auto listed = nlohmann::json::parse(r.out);
  ASSERT_EQ(listed.size(), 2u) << r.out;
  EXPECT_EQ(listed.at(1).at("id"), "huge") << r.out;
  EXPECT_TRUE(listed.at(1).at("alarms").is_null()) << r.out;
  r = murl({"forget", "huge"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  EXPECT_TRUE(testing::slurp(only_alarms) == over);
}

// Catches: colour sequences written into captured standard error (a file
// here) unless CLICOLOR_FORCE asks for them, or kept when NO_COLOR asks (even
// set to nothing) to leave them out, or lost when forced.
TEST_F(ToolsTest, StatusLinesAreColouredOffATerminalOnlyWhenForced) {
  using Env = std::optional<std::string>;
  const struct {
    Env no_color;
    Env force;
    bool colours;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "1", true},
      {std::nullopt, "yes", true},
      {std::nullopt, "0", false},
      {std::nullopt, "", false},
      {"", "1", false},
      {"1", "1", false},
      {"1", std::nullopt, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    testing::ScopedEnv no_color("NO_COLOR", cases[i].no_color);
    testing::ScopedEnv force("CLICOLOR_FORCE", cases[i].force);
    const std::string id = "c" + std::to_string(i);  // a fresh perch prints READY
    const MurlResult r = murl({"poll", id, "listen", "--exit-after", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = fmt::format("✓ READY:{} ({})", id, kVersionText);
    EXPECT_EQ(r.err, cases[i].colours ? "\x1b[36m" + text + "\x1b[0m\n" : text + "\n") << i;
  }
}

// Catches: a message or alarm that was not stored, or a fatal failure,
// reported as success or as a usage error.
TEST_F(ToolsTest, WorkThatCannotBeDoneEndsWith70) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::string error_part;
    std::optional<fs::path> home_override;
    std::optional<std::string> stdout_path;
  };
  const fs::path murlery = home() / kMurleryName;
  const fs::path file_in_the_way = root() / "a-file";
  const std::vector<Case> cases = {
      {"perch is a file",
       [&] {
         fs::create_directories(murlery);
         ASSERT_FALSE(platform::write_private_file(murlery / "blocked", "x"));
       },
       {"send", "blocked", "hi"},
       "neither delivered nor spooled",
       {},
       {}},
      {"pulse directory is a file",
       [&] { ASSERT_FALSE(platform::write_private_file(home() / kPulsesName, "x")); },
       {"alarm", "x", "+5", "m"},
       "the alarm was not written",
       {},
       {}},
      {"pulse file is a directory",
       [&] {
         fs::remove(home() / kPulsesName);
         fs::create_directories(home() / kPulsesName / "y.json");
       },
       {"alarm", "y", "+5", "m"},
       "the alarm was not written",
       {},
       {}},
      {"spool is damaged",
       [&] {
         fs::create_directories(murlery / "damaged");
         ASSERT_FALSE(platform::write_private_file(murlery / "damaged" / kSpoolName,
                                                   std::string(4096, 'x')));
       },
       {"peek", "damaged"},
       "cannot read the spool",
       {},
       {}},
      {"home cannot be made",
       [&] { ASSERT_FALSE(platform::write_private_file(file_in_the_way, "x")); },
       {"send", "b", "hi"},
       "Failed to create KIV_HOME directory",
       file_in_the_way / "home",
       {}},
  };
  fs::create_directories(home());
  for (const Case& c : cases) {
    c.arrange();
    const MurlResult r =
        testing::run_murl(scratch, c.home_override.value_or(home()), c.args, {}, c.stdout_path);
    EXPECT_EQ(r.exit_code, 70) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error_part), std::string::npos) << c.name << "\n" << r.err;
  }
  EXPECT_TRUE(fs::is_directory(home() / kPulsesName / "y.json"));
}

// Catches: a listing that was lost on its way out reported as success.
TEST_F(ToolsTest, PeekThatCannotWriteItsListingEndsWith70) {
  if (!entry_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(murl({"send", "b", "hi"}).exit_code, 0);
  const MurlResult r = testing::run_murl(scratch, home(), {"peek", "b"}, {}, "/dev/full");
  EXPECT_EQ(r.exit_code, 70) << r.err;
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kiv
