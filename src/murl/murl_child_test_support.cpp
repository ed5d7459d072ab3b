#include "murl/murl_child_test_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/murlery.h"
#include "common/sqlite.h"
#include "common/test_support.h"
#include "murl/listener_test_support.h"

namespace kiv::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path scratch_file(const fs::path& scratch, std::string_view what) {
  static std::atomic<int> counter{0};
  return scratch / fmt::format("murl-{}-{}", counter++, what);
}

std::string home_assignment(const fs::path& home) {
  return "KIV_HOME=" + shell_quote(home.string());
}

// The program and its arguments as shell words.
std::string murl_words(const std::vector<std::string>& args) {
  std::string words = shell_quote(built_program("murl").string());
  for (const std::string& arg : args) words += " " + shell_quote(arg);
  return words;
}

int exit_code_in(const fs::path& rc) {
  try {
    return std::stoi(slurp(rc));
  } catch (const std::exception&) {
    return -1;
  }
}

void run_shell(const std::string& command) {
  // The exit code travels through the rc file that the command writes.
  (void)std::system(command.c_str());
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

MurlResult run_murl(const fs::path& scratch, const fs::path& home,
                    const std::vector<std::string>& args, std::string_view input,
                    const std::optional<std::string>& stdout_path) {
  const fs::path in = scratch_file(scratch, "in");
  const fs::path out = scratch_file(scratch, "out");
  const fs::path err = scratch_file(scratch, "err");
  const fs::path rc = scratch_file(scratch, "rc");
  std::ofstream(in, std::ios::binary) << input;
  run_shell(fmt::format("{} {} < {} > {} 2> {}; echo $? > {}", home_assignment(home),
                        murl_words(args), shell_quote(in.string()),
                        shell_quote(stdout_path.value_or(out.string())), shell_quote(err.string()),
                        shell_quote(rc.string())));
  return MurlResult{exit_code_in(rc), slurp(out), slurp(err)};
}

MurlProcess::MurlProcess(const fs::path& scratch, const fs::path& home, const fs::path& cwd,
                         const std::vector<std::string>& args, MurlStdout stdout_to)
    : out_(scratch_file(scratch, "out")),
      err_(scratch_file(scratch, "err")),
      rc_(scratch_file(scratch, "rc")),
      pid_(scratch_file(scratch, "pid")) {
  // The inner shell records its pid and then becomes the program, so the pid
  // file names the program itself.
  const std::string launcher = shell_quote("echo $$ > \"$0\" && exec \"$@\"");
  const std::string run = fmt::format("{} sh -c {} {} {} < /dev/null", home_assignment(home),
                                      launcher, shell_quote(pid_.string()), murl_words(args));
  const std::string dir = shell_quote(cwd.string());
  const std::string out = shell_quote(out_.string());
  const std::string err = shell_quote(err_.string());
  const std::string rc = shell_quote(rc_.string());
  // Through the pipe the exit code is the program's, not cat's, and the
  // shell returns once cat has copied everything.
  const std::string command =
      stdout_to == MurlStdout::pipe
          ? fmt::format("cd {} && {{ {} 2> {}; echo $? > {}; }} | cat > {}", dir, run, err, rc, out)
          : fmt::format("cd {} && {} > {} 2> {}; echo $? > {}", dir, run, out, err, rc);
  done_ = std::async(std::launch::async, run_shell, command);
}

MurlProcess::~MurlProcess() {
  const auto give_up_asking = std::chrono::steady_clock::now() + 5s;
  while (done_.wait_for(0s) != std::future_status::ready) {
    const bool ask = std::chrono::steady_clock::now() < give_up_asking;
    signal(ask ? "TERM" : "KILL");
    (void)done_.wait_for(ask ? 500ms : 200ms);
  }
}

void MurlProcess::signal(const char* name) const {
  const std::string pid = slurp(pid_);
  if (pid.empty() || pid.back() != '\n') return;  // not written yet
  run_shell(fmt::format("kill -{} {} 2>/dev/null", name, pid.substr(0, pid.size() - 1)));
}

std::string MurlProcess::out() const { return slurp(out_); }
std::string MurlProcess::err() const { return slurp(err_); }
std::vector<std::string> MurlProcess::out_lines() const { return complete_lines(out()); }

bool MurlProcess::wait_for_out(std::string_view needle, std::chrono::milliseconds limit) const {
  return eventually([&] { return out().find(needle) != std::string::npos; }, limit);
}

bool MurlProcess::wait_for_err(std::string_view needle, std::chrono::milliseconds limit) const {
  return eventually([&] { return err().find(needle) != std::string::npos; }, limit);
}

bool MurlProcess::printed(std::string_view line, std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        const auto lines = out_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      limit);
}

bool MurlProcess::printed_lines(std::size_t n, std::chrono::milliseconds limit) const {
  return eventually([&] { return out_lines().size() >= n; }, limit);
}

std::optional<int> MurlProcess::wait(std::chrono::milliseconds limit) {
  if (done_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return exit_code_in(rc_);
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> complete_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::int64_t spool_row_count(const fs::path& home, const std::string& murl_id) {
  const fs::path spool = home / kMurleryName / murl_id / kSpoolName;
  if (!entry_exists(spool)) return 0;
  auto conn = SqliteConnection::open(spool);
  if (!conn) return -1;
  auto stmt = SqliteStatement::prepare(*conn, "SELECT COUNT(*) FROM messages");
  if (!stmt) return -1;
  auto row = stmt->step();
  if (!row || !*row) return -1;
  auto count = stmt->column_int64(0);
  return count ? *count : -1;
}

}  // namespace kiv::testing
