/*
 * Builds help footers, checks numbers and reshapes CLI11's messages for the terminal.
 */
#include "cli/command_words.h"

#include <fmt/format.h>

#include <sstream>

#include "cli/alarm_time.h"
#include "common/text.h"
#include "murl/console.h"

namespace kiv {

std::string command_footer(std::string_view example, std::string_view exit_codes,
                           std::string_view dash_example) {
  // Nothing is added after the example, so it must bring its own final line feed, or "Exit codes:"
  // would run on from it.
  std::string text = fmt::format("Example:\n{}", example);
  if (!dash_example.empty()) {
    text += fmt::format("A body or message that begins with \"-\" goes after \"--\":\n{}",
                        dash_example);
  }
  return text + "Exit codes: " + std::string(exit_codes);
}

CLI::Validator plain_decimal(std::uint64_t low, std::uint64_t high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        const auto value = parse_plain_decimal(text);
        const bool digits =
            !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        // Tells bad form from bad size: "010" and "5x" are refused here, while digits too large to
        // parse go on to the range message. An empty text counts as not digits, so text[0] is
        // never read from it.
        if (!value && (!digits || text[0] == '0')) {
          return fmt::format("\"{}\" is not a plain decimal (digits, no leading zero)",
                             escape_for_terminal(text));
        }
        if (!value) return fmt::format("{} is out of range ({} to {})", text, low, high);
        if (*value < low || *value > high) {
          return fmt::format("{} is out of range ({} to {})", text, low, high);
        }
        // To CLI11 an empty string means the value is valid.
        return std::string();
      },
      "DECIMAL");
}

int print_cli_exit(const CLI::App& app, const CLI::Error& e) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = app.exit(e, out, err);
  print_output(out.str());
  std::string line;
  // Every line gets a line feed back, even a last one that had none.
  for (std::istringstream lines(err.str()); std::getline(lines, line);) print_error(line + "\n");
  return code;
}

std::string one_line(std::string_view text) {
  std::string line(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // "a\nb\n" gives "a; b": trailing line feeds went first, so no "; " is left dangling.
  for (std::size_t at; (at = line.find('\n')) != std::string::npos;) line.replace(at, 1, "; ");
  return line;
}

}  // namespace kiv
