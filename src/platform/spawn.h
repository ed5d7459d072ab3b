#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kiv::platform {

/// One variable of a child's environment: name and value.
using EnvVar = std::pair<std::string, std::string>;

/// Starts `exe` as a child process and waits for it to end. The child gets
/// the path of `exe` as its first argument, then `args` unchanged (no shell),
/// and exactly `env` as its environment, or this process's environment when
/// `env` is none. Only standard input, output and error are handed on; it
/// starts in this process's working directory, with the default handling of
/// a broken pipe whatever this process does with it. Gives the child's exit code
/// (on POSIX 128 + n for a child ended by signal n; on Windows the code as a
/// signed 32-bit value, and -1 for the still-active code 259), or a text
/// saying why it could not be started. Blocks the calling thread for the
/// child's whole life. On Windows the child leaves this process's job where
/// the job allows it, and the command line quotes each argument by the rules
/// with which the C runtime reads it back.
Result<int, std::string> spawn_and_wait(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args,
                                        const std::optional<std::vector<EnvVar>>& env);

/// Runs `exe` in this program's place: with the path of `exe` as its first
/// argument, then `args` unchanged (no shell), this process's environment,
/// working directory and standard streams, and the default handling of a
/// broken pipe. On POSIX this process becomes `exe` (exec): its id, its
/// parent and whatever signals it is sent stay, and this returns only when
/// `exe` could not be started, saying why. A Windows process cannot be
/// replaced: there `exe` runs as spawn_and_wait runs it, and its exit code is
/// given, for this process to end with.
Result<int, std::string> run_in_place(const std::filesystem::path& exe,
                                      const std::vector<std::string>& args);

}  // namespace kiv::platform
