// The murl program at a Windows console, as a person sees it: a console of
// its own (a pseudo console whose screen the test reads) in a code page that
// is not UTF-8, text that is not ASCII in every direction, and the console
// left as it was found.

#include <gtest/gtest.h>

#include <regex>

#include "common/test_support.h"
#include "platform/path.h"

namespace kiv::platform {
namespace {
namespace fs = std::filesystem;

// A Western European OEM page, as a console in Germany starts in: "ü" is
// one byte there, and "✓" has none.
constexpr const char* kPage = "850";
// "grüße ✓" in UTF-8.
const std::string kText =
    "gr\xC3\xBC\xC3\x9F"
    "e \xE2\x9C\x93";

struct ConsoleRun {
  int code = -1;
  std::string screen;  // what the console drew, its own sequences taken out
  std::string after;   // the console's code pages and mode after the program
};

// The console draws with sequences of its own (cursor moves, colours, the
// title): taken out, what is left is the text it shows.
std::string shown_text(const std::string& drawn) {
  static const std::regex sequence("\x1b(\\[[0-9;?]*[ -/]*[@-~]|\\][^\x07\x1b]*(\x07|\x1b\\\\)|.)");
  return std::regex_replace(drawn, sequence, "");
}

ConsoleRun run_on_console(const fs::path& dir, const std::vector<std::string>& murl_args,
                          const std::string& typed = "") {
  fs::create_directories(dir);
  if (!typed.empty()) {
    std::FILE* file = ::_wfopen((dir / "typed").c_str(), L"wb");
    std::fwrite(typed.data(), 1, typed.size(), file);
    std::fclose(file);
  }
  std::vector<std::string> args = {path_to_utf8(dir), kPage,
                                   path_to_utf8(testing::built_program("murl"))};
  args.insert(args.end(), murl_args.begin(), murl_args.end());
  ChildOptions options = testing::built_program_options("console_session_helper", args);
  ConsoleRun run;
  run.code = testing::run_to_end(options);
  run.screen = shown_text(testing::slurp(dir / "screen"));
  run.after = testing::slurp(dir / "after");
  return run;
}

// The pages and the output mode the console had before the program ran.
std::string untouched_console(const std::string& after) {
  std::smatch mode;
  if (!std::regex_search(after, mode, std::regex("mode ([0-9a-f]+) ([0-9a-f]+)"))) return "?";
  return std::string("pages ") + kPage + " " + kPage + "\nmode " + mode[1].str() + " " +
         mode[1].str() + "\n";
}

class ConsoleText : public testing::HomeTest {};

// Catches: a line written to a console in pieces or in bytes that its code
// page garbles, and a program that leaves the console in another code page
// or mode than it found.
TEST_F(ConsoleText, StatusAndToolLinesKeepTheirCharactersAndTheConsoleIsLeftAsFound) {
  ChildOptions send = testing::built_program_options("murl", {"send", "agent", kText + "\n"});
  ASSERT_EQ(testing::run_to_end(send), 0);

  const ConsoleRun peek = run_on_console(root() / "peek", {"peek", "agent"});
  ASSERT_EQ(peek.code, 0) << peek.screen;
  // The body as typed, its line end shown escaped.
  EXPECT_NE(peek.screen.find(kText + "\\n"), std::string::npos) << peek.screen;
  EXPECT_EQ(peek.after, untouched_console(peek.after)) << peek.after;

  const ConsoleRun poll =
      run_on_console(root() / "poll", {"poll", "agent", "listen", "--exit-after", "0"});
  ASSERT_EQ(poll.code, 0) << poll.screen;
  EXPECT_NE(poll.screen.find("\xE2\x9C\x93 READY:agent"), std::string::npos) << poll.screen;
  EXPECT_NE(poll.screen.find("PULSE_TRIGGER ("), std::string::npos) << poll.screen;
  EXPECT_EQ(poll.after, untouched_console(poll.after)) << poll.after;
}

// Catches: text typed at a console read in the console's input code page
// (and refused as not UTF-8), or a read that never sees the typed end of
// input.
TEST_F(ConsoleText, TextTypedAtTheConsoleArrivesAsTyped) {
  // The text, Enter, then Ctrl-Z and Enter: the console's end of input.
  const ConsoleRun send =
      run_on_console(root() / "send", {"send", "agent", "-"}, kText + "\r\x1a\r");
  ASSERT_EQ(send.code, 0) << send.screen;
  EXPECT_NE(send.screen.find("spooled"), std::string::npos) << send.screen;
  EXPECT_EQ(send.after, untouched_console(send.after)) << send.after;

  const ConsoleRun peek = run_on_console(root() / "peek", {"peek", "agent"});
  ASSERT_EQ(peek.code, 0) << peek.screen;
  EXPECT_NE(peek.screen.find(kText + "\\n"), std::string::npos) << peek.screen;
}

}  // namespace
}  // namespace kiv::platform
