#include "murl/console.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/env.h"

namespace kiv {

// Each line goes out in one write, so lines of several threads never mix.

void print_error(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void print_output(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool colours_wanted() { return !platform::get_env("NO_COLOR").has_value(); }

void note(std::string_view mark, std::string_view text) {
  if (!colours_wanted()) return print_error(fmt::format("{} {}\n", mark, text));
  print_error(fmt::format("\x1b[36m{} {}\x1b[0m\n", mark, text));
}

void warn(std::string_view text) {
  if (!colours_wanted()) return print_error(fmt::format("⚠ {}\n", text));
  print_error(fmt::format("\x1b[31m⚠ {}\x1b[0m\n", text));
}

}  // namespace kiv
