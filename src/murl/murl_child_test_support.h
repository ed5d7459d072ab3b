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
// files in a scratch directory of the test.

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

/// A murl program running in the background in directory `cwd`. Destroying
/// it ends the program (a termination request, then a kill) if it still
/// runs, and waits for it.
class MurlProcess {
 public:
  MurlProcess(const std::filesystem::path& scratch, const std::filesystem::path& home,
              const std::filesystem::path& cwd, const std::vector<std::string>& args);
  ~MurlProcess();
  MurlProcess(const MurlProcess&) = delete;
  MurlProcess& operator=(const MurlProcess&) = delete;

  std::string out() const;
  std::string err() const;
  /// Whether the standard output (error) holds `needle` within `limit`.
  bool wait_for_out(std::string_view needle,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_err(std::string_view needle,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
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

/// Rows of every kind (delivered ones too) in the spool of `murl_id` under
/// `home`; 0 when it has no spool file. Creates nothing.
std::int64_t spool_row_count(const std::filesystem::path& home, const std::string& murl_id);

}  // namespace kiv::testing
