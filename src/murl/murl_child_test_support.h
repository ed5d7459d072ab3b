#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::testing {

// The murl program run as a real child process through the shell. Its home
// is given on its command line as KIV_HOME; every other variable it inherits
// from the test (a HomeTest's USERPROFILE among them). Its output goes to
// files in a scratch directory of the test, or its standard output through
// a pipe into such a file.

/// `text` as one word of the POSIX shell.
std::string shell_quote(std::string_view text);

/// How one run of the program ended and what it wrote.
struct MurlResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

/// Runs `murl args...` to its end with `input` as its standard input (and,
/// when given, `stdout_path` in place of a scratch file for its output).
MurlResult run_murl(const std::filesystem::path& scratch, const std::filesystem::path& home,
                    const std::vector<std::string>& args, std::string_view input = {},
                    const std::optional<std::string>& stdout_path = std::nullopt);

/// Where a background program's standard output goes: straight into a file,
/// or into a pipe that a reader copies into that file.
enum class MurlStdout { file, pipe };

/// A murl program running in the background in directory `cwd`. Destroying
/// it ends the program (a termination request, then a kill) if it still
/// runs, and waits for it.
class MurlProcess {
 public:
  MurlProcess(const std::filesystem::path& scratch, const std::filesystem::path& home,
              const std::filesystem::path& cwd, const std::vector<std::string>& args,
              MurlStdout stdout_to = MurlStdout::file);
  ~MurlProcess();
  MurlProcess(const MurlProcess&) = delete;
  MurlProcess& operator=(const MurlProcess&) = delete;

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
  /// The exit code, or none when the program has not ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void signal(const char* name) const;

  std::filesystem::path out_;
  std::filesystem::path err_;
  std::filesystem::path rc_;
  std::filesystem::path pid_;
  std::future<void> done_;
};

/// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(std::string_view text);

/// The complete lines of `text`, without their line feeds: a last line
/// without its line feed is not complete yet.
std::vector<std::string> complete_lines(std::string_view text);

/// Rows of every kind (delivered ones too) in the spool of `murl_id` under
/// `home`; 0 when it has no spool file. Creates nothing.
std::int64_t spool_row_count(const std::filesystem::path& home, const std::string& murl_id);

}  // namespace kiv::testing
