#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace kiv::platform {

/// How a finished program ended and what it wrote to its standard output.
struct CommandOutput {
  std::optional<int> exit_code;  // none when a signal ended it or the status was lost
  std::string output;            // the standard output, byte for byte

  bool succeeded() const { return exit_code == 0; }
};

/// The program `stem` (with the system's executable suffix) in the first
/// directory of PATH that holds one this user may run, or none. Only
/// absolute entries count: an empty or relative one (".") would find a
/// program of the working directory, which may be a cloned project's; so
/// would the implicit search of the Windows process start, which is never
/// relied on.
std::optional<std::filesystem::path> find_program_on_path(const std::string& stem);

/// Runs `program` with `args` (no shell) and waits for it; give it an
/// absolute path (find_program_on_path), or a bare name only where the
/// system's own search may pick any program of that name: its standard input is empty, its standard
/// error discarded, its standard output captured. The program runs in a process group of its own
/// (on Windows a job object, which holds everything it starts).
/// Errors: it could not be started (kind other), or it did not finish and
/// close its output within `time_limit` (kind timed_out); then the whole
/// group has been killed and the program reaped before this returns.
Result<CommandOutput, IoError> run_command(const std::string& program,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds time_limit);

}  // namespace kiv::platform
