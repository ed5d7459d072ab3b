#pragma once

#include <string>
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

/// Called first in main: takes the command line as UTF-8 (on Windows from the
/// system's UTF-16 command line, since `argv` arrives in the ANSI code page),
/// puts standard input, output and error in binary mode (no "\r\n" for
/// "\n"), and on a real console turns on ANSI colours where it can.
ProgramArguments enter_program(int argc, char** argv);

}  // namespace kiv::platform
