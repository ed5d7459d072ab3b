#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::platform {

/// The command line of a program, as UTF-8 texts (argv[0] first), with the
/// argc/argv view that argument parsers take. The view points into `texts`.
struct ProgramArguments {
  std::vector<std::string> texts;
  std::vector<char*> pointers;  // one per text, then a null

  int argc() const { return static_cast<int>(texts.size()); }
  char** argv() { return pointers.data(); }
};

/// The words of the program's help that name this system's own ways.
struct HelpTerms {
  /// Where the home lies, in order, as the help's "home" entry continues
  /// it (its later lines indented to the entry's text).
  std::string_view home;
  /// How a person ends a program that runs in the foreground.
  std::string_view stop_keys;
  /// A command line that starts a listener in the background.
  std::string_view background;
};

/// This system's help words: its variables written as its shell writes
/// them, its way of ending a program, of starting one in the background.
HelpTerms help_terms();

/// Called first in main: takes the command line as UTF-8 (on Windows from the
/// system's UTF-16 command line, since `argv` arrives in the ANSI code page),
/// puts standard input, output and error in binary mode (no "\r\n" for
/// "\n"), and on a real console turns on ANSI colours where it can.
ProgramArguments enter_program(int argc, char** argv);

}  // namespace kiv::platform
