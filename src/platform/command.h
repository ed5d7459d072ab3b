#pragma once

#include <chrono>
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

/// Runs `program`, found through PATH, with `args` (no shell) and waits for
/// it: its standard input is empty, its standard error discarded, its
/// standard output captured. The program runs in a process group of its own
/// (on Windows a job object, which holds everything it starts).
/// Errors: it could not be started (kind other), or it did not finish and
/// close its output within `time_limit` (kind timed_out); then the whole
/// group has been killed and the program reaped before this returns.
Result<CommandOutput, IoError> run_command(const std::string& program,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds time_limit);

}  // namespace kiv::platform
