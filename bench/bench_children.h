// What the benchmarks that run programs share: a temporary home, programs
// started in the background whose standard output a thread reads line by
// line (noting when each line arrives), and small figures.

#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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
#include "platform/env.h"
#include "platform/net.h"
#include "platform/process.h"

namespace bench {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

inline std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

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

/// CPU time that process `pid` has used, in seconds: the scheduler's
/// nanosecond count of each of its threads where the kernel keeps one, else
/// the user and system ticks of /proc/<pid>/stat. None when neither reads.
inline std::optional<double> process_cpu_seconds(std::uint32_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  double nanoseconds = 0;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) nanoseconds += ns;
  }
  if (!ec && nanoseconds > 0) return nanoseconds / 1e9;
  std::ifstream in(proc / "stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks; fields count after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0;
  for (int n = 3; fields >> field; ++n) {
    if (n == 14) utime = std::stoll(field);
    // /proc counts in USER_HZ, which Linux fixes at 100 for user space.
    if (n == 15) return static_cast<double>(utime + std::stoll(field)) / 100.0;
  }
  return std::nullopt;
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

 private:
  struct Line {
    Clock::time_point when;
    std::string text;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
};

/// A program started in the background by the shell in `root`, its standard
/// output a named pipe read by a thread of this process, its standard error
/// a file. Destruction calls `stop` until the program has ended.
class LoggedChild {
 public:
  /// `command` is a shell command line, its words already quoted.
  LoggedChild(const fs::path& root, const std::string& name, const std::string& command,
              std::function<void()> stop)
      : stop_(std::move(stop)) {
    const fs::path fifo = root / (name + ".out");
    rc_ = root / (name + ".rc");
    if (std::system(("mkfifo " + shell_quoted(fifo.string())).c_str()) != 0) {
      throw std::runtime_error("mkfifo failed");
    }
    const std::string line = "cd " + shell_quoted(root.string()) + " && { " + command + " >" +
                             shell_quoted(fifo.string()) + " 2>" +
                             shell_quoted((root / (name + ".err")).string()) + "; echo $? >" +
                             shell_quoted(rc_.string()) + "; } &";
    if (std::system(line.c_str()) != 0) throw std::runtime_error("cannot start " + name);
    reader_ = std::thread([this, fifo] {
      std::ifstream in(fifo);
      std::string text;
      while (std::getline(in, text)) log.add(text);
    });
  }

  ~LoggedChild() {
    const auto give_up = Clock::now() + 120s;
    while (!fs::exists(rc_) && Clock::now() < give_up) {
      stop_();
      std::this_thread::sleep_for(20ms);
    }
    reader_.join();  // the pipe ends with the program
  }

  LoggedChild(const LoggedChild&) = delete;
  LoggedChild& operator=(const LoggedChild&) = delete;

  LineLog log;

 private:
  std::function<void()> stop_;
  fs::path rc_;
  std::thread reader_;
};

/// The longest a benchmark's listener runs.
inline constexpr int kListenerExitAfterSecs = 300;

/// `murl poll <id> msg --force --live --poll-ms <ms>` in the background in
/// the home `root`/home; stopped by deleting its ready marker.
class Listener {
 public:
  Listener(const fs::path& root, std::string id, int poll_ms)
      : id_(std::move(id)),
        child_(root, id_, command(root, id_, poll_ms),
               [ready = kiv::ready_path(id_)] { kiv::remove_file_quietly(ready); }),
        log(child_.log) {
    const auto give_up = Clock::now() + 10s;
    while (!listening() && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  }

  const std::string& id() const { return id_; }

  /// Whether the endpoint is published and the agent marked idle.
  bool listening() const {
    return kiv::lookup_agent_address(id_, kiv::murlery_dir()) && kiv::idle_ready_exists(id_);
  }

  std::optional<std::string> address() const {
    return kiv::lookup_agent_address(id_, kiv::murlery_dir());
  }

  std::optional<std::uint32_t> pid() const {
    return kiv::lookup_agent_pid(id_, kiv::murlery_dir());
  }

 private:
  static std::string command(const fs::path& root, const std::string& id, int poll_ms) {
    return "KIV_HOME=" + shell_quoted((root / "home").string()) +
           " USERPROFILE=" + shell_quoted(root.string()) + " " +
           shell_quoted((exe_dir() / "murl").string()) + " poll " + shell_quoted(id) +
           " msg --force --live --poll-ms " + std::to_string(poll_ms) + " --exit-after " +
           std::to_string(kListenerExitAfterSecs);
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
              ("kiv-bench-" + name + "-" + std::to_string(kiv::platform::current_pid()))) {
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
