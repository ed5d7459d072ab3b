// murl_child_test_support: the murl program as a child process of a test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/child_process.h"

namespace kiv::testing {

// The murl program run as a real child process, started directly (no
// shell). Its home is given to it as KIV_HOME; every other variable it
// inherits from the test (a HomeTest's USERPROFILE among them). Its output
// goes to files in a scratch directory of the test, or its standard output
// through a pipe that a thread of the test copies into such a file.

/// How one run of the program ended and what it wrote.
struct MurlResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

/// Runs `murl args...` to its end with `input` as its standard input (and,
/// when given, `stdout_path` in place of a scratch file for its output). A
/// run that has not ended within a minute is killed and fails the test.
MurlResult run_murl(const std::filesystem::path& scratch, const std::filesystem::path& home,
                    const std::vector<std::string>& args, std::string_view input = {},
                    const std::optional<std::string>& stdout_path = std::nullopt);

/// Where a background program's standard output goes: straight into a file,
/// or into a pipe that a reader copies into that file.
enum class MurlStdout {
  file,
  pipe,
  /// A pipe whose reader copies the first line and then goes away, as
  /// `| head -n 1` does.
  first_line,
  /// A pipe that nobody reads while the program runs (its reader stopped
  /// reading); what it holds is copied once the program has ended.
  unread,
};

/// Whether a background program can be asked to end as a service manager
/// asks (request_termination). Where a child cannot be sent such a request
/// (Windows), an askable program runs on a console of its own, behind a
/// helper that presses Ctrl-C on that console once asked: the listener's
/// console hook takes both the same way. Elsewhere it changes nothing.
enum class MurlAsk { not_needed, termination };

/// A murl program running in the background in directory `cwd`, its
/// standard input empty. Destroying it ends the program if it still runs:
/// a listener (`poll <murl_id> ...`) through its own stop request, the
/// perch's stop file, then, and any other program at once, by a kill; then
/// it waits for it. A `launcher` (a program and its first arguments, such
/// as `ip netns exec <namespace>`) runs murl in its place; it must end up
/// as murl itself (exec), which is what is killed or waited for.
class MurlProcess {
 public:
  MurlProcess(const std::filesystem::path& scratch, const std::filesystem::path& home,
              const std::filesystem::path& cwd, const std::vector<std::string>& args,
              MurlStdout stdout_to = MurlStdout::file, MurlAsk ask = MurlAsk::not_needed,
              const std::vector<std::string>& launcher = {});
  ~MurlProcess();
  MurlProcess(const MurlProcess&) = delete;
  MurlProcess& operator=(const MurlProcess&) = delete;

  /// The program's process id (0 when it could not be started); behind the
  /// console helper, the helper's.
  std::uint32_t pid() const { return child_ ? child_->pid() : 0; }

  std::string out() const;
  std::string err() const;
  /// The complete lines of the standard output so far.
  std::vector<std::string> out_lines() const;
  /// Whether the standard output (error) holds `needle` within `limit`.
  bool wait_for_out(std::string_view needle,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_err(std::string_view needle,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  /// Whether the standard output holds the complete line `line` (at least
  /// `n` complete lines) within `limit`.
  bool printed(std::string_view line,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool printed_lines(std::size_t n,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  /// Ends the program at once, without asking (a hard kill).
  void kill();
  /// Stops the program until `resume`, as a debugger would (SIGSTOP).
  void suspend();
  void resume();

  /// The exit code, or none when the program has not ended within `limit`.
  /// Once it is given, everything the program wrote is in `out()`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Whether the reader of a piped standard output is done within `limit`:
  /// it copied the pipe to its end, or (first_line) went away.
  bool reader_done(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  /// Asks the program to end as a service manager would; false where that
  /// cannot be done (see ChildProcess::request_termination) or once its end
  /// has been seen. On Windows only a program started with
  /// MurlAsk::termination can be asked.
  bool request_termination();

 private:
  void copy_output();
  bool output_copied(std::chrono::milliseconds limit) const;
  void stop();

  std::filesystem::path out_;
  std::filesystem::path err_;
  // The listener's stop file when the program runs one, and whether this
  // harness wrote it (so that one left behind can be taken away again).
  std::optional<std::filesystem::path> stop_file_;
  bool stop_written_ = false;
  // The file whose creation makes the console helper press Ctrl-C, when the
  // program runs behind it.
  std::optional<std::filesystem::path> console_request_;
  std::optional<platform::ChildProcess> child_;
  // The copy of a piped standard output: the reader ends at the pipe's end,
  // or when told to give up on it.
  std::thread copier_;
  std::atomic<bool> copied_{false};
  std::atomic<bool> give_up_copy_{false};
  MurlStdout stdout_to_;
  // An unread output is copied only once the program has been seen ending.
  std::atomic<bool> ended_{false};
};

/// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(std::string_view text);

/// The complete lines of `text`, without their line feeds: a last line
/// without its line feed is not complete yet.
std::vector<std::string> complete_lines(std::string_view text);

/// Where the tests that trace a program's system calls find strace (they
/// skip where it is missing).
inline constexpr const char* kStracePath = "/usr/bin/strace";

/// The built murl with `args` and KIV_HOME `home`, run under strace, which
/// writes the system calls `calls` names (its -e trace= list), each
/// descriptor with its path, of every thread and child into `trace`.
platform::ChildOptions traced_murl(const std::filesystem::path& trace, std::string_view calls,
                                   const std::vector<std::string>& args,
                                   const std::filesystem::path& home);

/// Rows of every kind (delivered ones too) in the spool of `murl_id` under
/// `home`; 0 when it has no spool file. Creates nothing.
std::int64_t spool_row_count(const std::filesystem::path& home, const std::string& murl_id);

}  // namespace kiv::testing
