// What the benchmarks that run programs share: a temporary home, programs
// started in the background whose standard output a thread reads line by
// line (noting when each line arrives), and small figures.

#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/murlery.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "murl/alarm_firing.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/path.h"
#include "platform/platform_test_support.h"
#include "platform/process.h"
#include "platform/user_dirs.h"

namespace bench {
namespace fs = std::filesystem;
using kiv::testing::process_cpu_seconds;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

inline double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

/// The directory of the running benchmark, where the programs are built too.
inline fs::path exe_dir() {
  const auto exe = kiv::platform::current_exe_path();
  if (!exe) throw std::runtime_error("cannot tell where this program is");
  return exe->parent_path();
}

/// The lines of a program's standard output with the time each arrived.
class LineLog {
 public:
  void add(std::string line) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    lines_.push_back({now, std::move(line)});
    changed_.notify_all();
  }

  /// The arrival time of the first line from index `from` on that contains
  /// `needle`, or none after `limit`.
  std::optional<Clock::time_point> wait_for(const std::string& needle, std::size_t from,
                                            std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].text.find(needle) != std::string::npos) {
          found = lines_[i].when;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  /// The arrival time of the `n`-th line, or none after `limit`.
  std::optional<Clock::time_point> wait_for_count(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return lines_.size() >= n; })) return std::nullopt;
    return lines_[n - 1].when;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  /// How many lines so far contain `needle`.
  std::size_t count(const std::string& needle) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
      return l.text.find(needle) != std::string::npos;
    }));
  }

 private:
  struct Line {
    Clock::time_point when;
    std::string text;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
};

/// The options that start `program` (a program built beside this benchmark)
/// with `args`, its standard streams the null device.
inline kiv::platform::ChildOptions built_program(const std::string& program,
                                                 std::vector<std::string> args) {
  kiv::platform::ChildOptions options;
  options.program =
      exe_dir() / kiv::platform::path_from_utf8(kiv::platform::executable_file_name(program));
  options.args = std::move(args);
  return options;
}

/// Milliseconds that one run of a program takes from its start to its end,
/// or none when it could not start, failed or ran past a minute.
inline std::optional<double> run_ms(const kiv::platform::ChildOptions& options) {
  const auto start = Clock::now();
  auto child = kiv::platform::ChildProcess::start(options);
  if (!child) return std::nullopt;
  const auto code = child->wait_for(60s);
  const auto end = Clock::now();
  if (code != 0) return std::nullopt;
  return ms_between(start, end);
}

/// A program started in the background in `root`, its standard output a
/// pipe read line by line by a thread of this process, its standard error
/// the file `root`/<name>.err. Destruction calls `stop` until the program
/// has ended, and kills it when it has not within two minutes.
class LoggedChild {
 public:
  LoggedChild(const fs::path& root, const std::string& name, kiv::platform::ChildOptions options,
              std::function<void()> stop)
      : stop_(std::move(stop)) {
    options.cwd = root;
    options.stdout_to_pipe = true;
    options.stderr_path = root / kiv::platform::path_from_utf8(name + ".err");
    auto child = kiv::platform::ChildProcess::start(options);
    if (!child) throw std::runtime_error("cannot start " + name + ": " + child.error());
    child_.emplace(std::move(*child));
    reader_ = std::thread([this] { read_lines(); });
  }

  ~LoggedChild() {
    const auto give_up = Clock::now() + 120s;
    while (!child_->wait_for(20ms) && Clock::now() < give_up) stop_();
    child_->kill();
    (void)child_->wait_for(10s);
    reader_.join();  // the pipe ends with the program
  }

  LoggedChild(const LoggedChild&) = delete;
  LoggedChild& operator=(const LoggedChild&) = delete;

  std::uint32_t pid() const { return child_->pid(); }

  LineLog log;

 private:
  void read_lines() {
    std::string pending;
    for (;;) {
      auto got = child_->read_output(100ms);
      if (!got) return;
      pending += got->data;
      std::size_t start = 0;
      for (auto end = pending.find('\n'); end != std::string::npos;
           end = pending.find('\n', start)) {
        log.add(pending.substr(start, end - start));
        start = end + 1;
      }
      pending.erase(0, start);
      if (got->ended) {
        if (!pending.empty()) log.add(pending);
        return;
      }
    }
  }

  std::function<void()> stop_;
  std::optional<kiv::platform::ChildProcess> child_;
  std::thread reader_;
};

/// The longest a benchmark's listener runs: longer than any row takes
/// (the Wine row keeps its Linux listener for about five and a half minutes).
inline constexpr int kListenerExitAfterSecs = 600;

/// The registered address of `id`; none when it has none or the registry
/// cannot be read (a benchmark then finds no listener).
inline std::optional<std::string> registered_address(const std::string& id) {
  auto address = kiv::lookup_agent_address(id, kiv::murlery_dir());
  return address ? *address : std::nullopt;
}

/// Where strace is installed; none when it is not.
inline std::optional<fs::path> strace_program() {
  for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
    const fs::path program = kiv::platform::path_from_utf8(candidate);
    std::error_code ec;
    if (fs::is_regular_file(program, ec)) return program;
  }
  return std::nullopt;
}

/// How often a program called one system call, and how many of the calls
/// failed.
struct SyscallCount {
  double calls = 0;
  double errors = 0;
};

/// The line of `syscall` in a summary that `strace -c -o <file>` wrote; a
/// call that was never made counts 0, an unreadable summary none.
inline std::optional<SyscallCount> read_syscall_count(const fs::path& summary,
                                                      const std::string& syscall) {
  std::ifstream in(summary);
  if (!in) return std::nullopt;
  bool header = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (!words.empty() && words.back() == "syscall") header = true;
    // "% time  seconds  usecs/call  calls  [errors]  syscall"
    if (words.size() < 5 || words.back() != syscall) continue;
    SyscallCount count;
    count.calls = std::stod(words[3]);
    if (words.size() >= 6) count.errors = std::stod(words[4]);
    return count;
  }
  if (!header) return std::nullopt;
  return SyscallCount{};
}

/// A Listener's poll_ms that gives no --poll-ms: the listener's own wait.
inline constexpr int kListenerOwnWait = 0;

/// `murl poll <id> msg --force --live --poll-ms <ms>` (without --poll-ms for
/// kListenerOwnWait) in the background in the home `root`/home; stopped by
/// deleting its ready marker. Given
/// `syscall_summary` (and where strace is installed), it runs under `strace
/// -c`, which writes there at its end how often the listener called
/// accept and accept4: only those calls stop the listener for the tracer.
class Listener {
 public:
  Listener(const fs::path& root, std::string id, int poll_ms,
           const std::optional<fs::path>& syscall_summary = std::nullopt)
      : id_(std::move(id)),
        child_(root, id_, options(root, id_, poll_ms, syscall_summary),
               [ready = kiv::ready_path(id_)] { kiv::remove_file_quietly(ready); }),
        log(child_.log) {
    const auto give_up = Clock::now() + 10s;
    while (!listening() && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  }

  const std::string& id() const { return id_; }

  /// Whether the endpoint is published and the agent marked idle.
  bool listening() const { return address() && kiv::idle_ready_exists(id_); }

  std::optional<std::string> address() const { return registered_address(id_); }

  std::optional<std::uint32_t> pid() const {
    auto pid = kiv::lookup_agent_pid(id_, kiv::murlery_dir());
    return pid ? *pid : std::nullopt;
  }

 private:
  static kiv::platform::ChildOptions options(const fs::path& root, const std::string& id,
                                             int poll_ms,
                                             const std::optional<fs::path>& syscall_summary) {
    std::vector<std::string> args = {"poll",
                                     id,
                                     "msg",
                                     "--force",
                                     "--live",
                                     "--exit-after",
                                     std::to_string(kListenerExitAfterSecs)};
    if (poll_ms != kListenerOwnWait)
      args.insert(args.end(), {"--poll-ms", std::to_string(poll_ms)});
    auto options = built_program("murl", std::move(args));
    const auto strace = strace_program();
    if (syscall_summary && strace) {
      std::vector<std::string> args = {"-f",
                                       "--seccomp-bpf",
                                       "-c",
                                       "-e",
                                       "trace=accept,accept4",
                                       "-o",
                                       syscall_summary->string(),
                                       options.program.string()};
      args.insert(args.end(), options.args.begin(), options.args.end());
      options.program = *strace;
      options.args = std::move(args);
    }
    options.extra_env = {{"KIV_HOME", (root / "home").string()}, {"USERPROFILE", root.string()}};
    return options;
  }

  std::string id_;
  LoggedChild child_;

 public:
  LineLog& log;
};

/// A temporary home for one benchmark, KIV_HOME pointing into it while no
/// other thread of this process runs.
class BenchHome {
 public:
  explicit BenchHome(const std::string& name)
      : root_(fs::temp_directory_path() /
              kiv::platform::path_from_utf8("kiv-bench-" + name + "-" +
                                            std::to_string(kiv::platform::current_pid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    kiv::platform::set_env("KIV_HOME", (root_ / "home").string());
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

/// Connects to `address`, writes one frame, and closes once the receiver has
/// closed its end (reading and dropping whatever it answers, waiting at most
/// five seconds); gives the
/// instant the frame was handed to the connection. Closing first instead
/// makes this machine's kernel drop later connections now and then, and
/// each drop stalls a sender for the second of a SYN retry.
inline std::optional<Clock::time_point> send_frame(const std::string& address,
                                                   const std::string& body) {
  auto socket = kiv::platform::connect_with_timeout(address, 2s);
  if (!socket) return std::nullopt;
  socket->set_deadline(Clock::now() + 5s);
  const auto written = Clock::now();
  if (!kiv::write_frame(*socket, "bench", body)) return std::nullopt;
  // The frame is on its way; a receiver too busy to close within the
  // deadline reads it later.
  if (!kiv::platform::shutdown_write(*socket)) return written;
  char answer[64];
  for (;;) {
    const auto got = socket->read(answer, sizeof answer);
    if (!got || *got == 0) return written;
  }
}

}  // namespace bench
