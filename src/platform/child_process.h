#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kiv::platform {

// A child process that a test starts, watches and ends: the program tests
// run the real programs and helpers through it, without a shell in between.

/// How to start a child process.
struct ChildOptions {
  /// The program file itself (not looked up through PATH) and the arguments
  /// that follow its own path, passed on unchanged.
  std::filesystem::path program;
  std::vector<std::string> args;
  /// Exactly these variables when given, else this process's environment;
  /// `extra_env` is set on top of either, replacing variables of its names.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::vector<std::pair<std::string, std::string>> extra_env;
  /// The working directory; none: this process's.
  std::optional<std::filesystem::path> cwd;
  /// The standard streams: input read from a file, output and error written
  /// to files (created or truncated). Each one left out is the null device.
  std::optional<std::filesystem::path> stdin_path;
  std::optional<std::filesystem::path> stdout_path;
  std::optional<std::filesystem::path> stderr_path;
  /// Standard output into a pipe that `read_output` reads (`stdout_path` is
  /// then unused).
  bool stdout_to_pipe = false;
  /// On POSIX, the child starts a process group of its own, with this
  /// process as its link to the session, so that nothing sent to this
  /// process's group reaches it. Above all a child that `suspend` stopped
  /// stays stopped when this process's group loses its last link to the
  /// session (the shell that started the run ended): the kernel then hangs
  /// up and continues every stopped group that it leaves behind. Nothing on
  /// Windows, which has neither.
  bool own_process_group = false;
};

/// What one read of a child's output pipe gave.
struct PipeRead {
  std::string data;    // bytes read; empty when nothing came within the limit
  bool ended = false;  // every writer has closed the pipe: nothing more comes
};

/// A running (or ended) child process. Destroying it kills the child if it
/// still runs and waits for it. `wait_for` and `kill` belong to one thread;
/// `read_output` may run on another.
class ChildProcess {
 public:
  /// Starts the child, or says why it could not be started.
  static Result<ChildProcess, std::string> start(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  /// The child's process id.
  std::uint32_t pid() const { return pid_; }

  /// The exit code once the child has ended, or none when it still runs
  /// after `limit`. A child ended by signal n gives 128 + n on POSIX. Once
  /// a code is known it is given again at once.
  std::optional<int> wait_for(std::chrono::milliseconds limit);

  /// Ends the child at once, without asking (SIGKILL, TerminateProcess).
  /// Does nothing once its end has been seen.
  void kill();

  /// Stops every thread of the child until `resume` (SIGSTOP and SIGCONT on
  /// POSIX), as a debugger or a swapped-out machine would. Nothing once its
  /// end has been seen.
  void suspend();
  void resume();

  /// Asks the child to end as a service manager would (SIGTERM). False
  /// where the platform has no such request for a child (Windows), or once
  /// its end has been seen.
  bool request_termination();

  /// Reads what the child wrote to its output pipe, waiting at most `limit`
  /// for the first bytes. An error text when the pipe cannot be read or the
  /// child has none.
  Result<PipeRead, std::string> read_output(std::chrono::milliseconds limit);

  /// Closes the reading end of the output pipe, as a reader that goes away
  /// does: the child's later writes to it fail. On the thread of read_output.
  void close_output();

 private:
  ChildProcess() = default;
  void close_all();

  std::uint32_t pid_ = 0;
  // The platform's handles, wide enough for a HANDLE: the process and the
  // read end of the output pipe (-1: none).
  std::intptr_t process_ = -1;
  std::intptr_t output_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace kiv::platform
