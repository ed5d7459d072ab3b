#include "murl/console.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "common/text.h"
#include "platform/env.h"
#include "platform/std_output.h"

namespace kiv {

namespace {
// Each line goes out in one write, so lines of several threads never mix.
void write_error(std::string_view text) { (void)platform::write_standard_error(text); }
}  // namespace

// A status line may carry ids and texts from outside (a sender's id, a
// spool error): their control characters are shown, never obeyed.
void print_error(std::string_view text) {
  const bool line_end = text.ends_with('\n');
  if (line_end) text.remove_suffix(1);
  std::string line = show_controls(text);
  if (line_end) line += '\n';
  write_error(line);
}

void print_output(std::string_view text) { (void)platform::write_standard_output(text); }

bool colours_wanted() {
  if (platform::get_env("NO_COLOR").has_value()) return false;
  const std::optional<std::string> force = platform::get_env("CLICOLOR_FORCE");
  if (force && !force->empty() && *force != "0") return true;
  return platform::standard_error_takes_colours();
}

void note(std::string_view mark, std::string_view text) {
  const std::string shown = show_controls(text);
  if (!colours_wanted()) return write_error(fmt::format("{} {}\n", mark, shown));
  write_error(fmt::format("\x1b[36m{} {}\x1b[0m\n", mark, shown));
}

void warn(std::string_view text) {
  const std::string shown = show_controls(text);
  if (!colours_wanted()) return write_error(fmt::format("⚠ {}\n", shown));
  write_error(fmt::format("\x1b[31m⚠ {}\x1b[0m\n", shown));
}

}  // namespace kiv
