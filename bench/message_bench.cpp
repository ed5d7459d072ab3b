// How fast a listener takes in messages, and how soon they reach its agent.
//
// The murl program runs as a child process in a temporary home, its standard
// output a named pipe that a reader thread here reads line by line, noting
// when each line arrives. Senders deliver as the system's senders do: look
// the endpoint up in the registry, connect, write one frame, close (falling
// back to the spool when that fails). Reported:
// - BM_Throughput/N/M: messages per second printed by one listener while N
//   sender threads deliver M messages between them, and how many sends
//   stalled (a full listen backlog makes the kernel retry a connection a
//   second later); BM_ThroughputKnownAddress the same with the address looked
//   up once, so that the senders are as fast as they can be;
// - BM_Latency: median and p99 from a sender's write (after connecting) to
//   the printed EVENT line, and from the start of the delivery call;
// - BM_SilentPeerAlarmDelay/K: how late an alarm's EVENT line comes after
//   its due second begins when K connections that never send a byte are
//   opened 50 ms before it (K = 0 is the baseline).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/delivery.h"
#include "common/murlery.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "murl/alarm_firing.h"
#include "murl/new_alarm.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/process.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

constexpr int kExitAfterSecs = 120;

std::string shell_quoted(const std::string& text) {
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

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The lines of the listener's standard output with the time each arrived.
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

// `murl poll <id> msg --force --live --poll-ms <ms>` in the background, its
// standard output a named pipe read by a thread of this process.
class Listener {
 public:
  Listener(const fs::path& root, std::string id, int poll_ms) : id_(std::move(id)) {
    const fs::path murl = platform_exe_dir() / "murl";
    const fs::path fifo = root / (id_ + ".out");
    rc_ = root / (id_ + ".rc");
    err_ = root / (id_ + ".err");
    if (std::system(("mkfifo " + shell_quoted(fifo.string())).c_str()) != 0) {
      throw std::runtime_error("mkfifo failed");
    }
    const std::string command =
        "cd " + shell_quoted(root.string()) +
        " && { KIV_HOME=" + shell_quoted((root / "home").string()) +
        " USERPROFILE=" + shell_quoted(root.string()) + " " + shell_quoted(murl.string()) +
        " poll " + shell_quoted(id_) + " msg --force --live --poll-ms " + std::to_string(poll_ms) +
        " --exit-after " + std::to_string(kExitAfterSecs) + " >" + shell_quoted(fifo.string()) +
        " 2>" + shell_quoted(err_.string()) + "; echo $? >" + shell_quoted(rc_.string()) + "; } &";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot start murl");
    reader_ = std::thread([this, fifo] {
      std::ifstream in(fifo);
      std::string line;
      while (std::getline(in, line)) log.add(line);
    });
    const auto give_up = Clock::now() + 10s;
    while (!listening() && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  }

  ~Listener() {
    const auto give_up = Clock::now() + std::chrono::seconds(kExitAfterSecs);
    while (!fs::exists(rc_) && Clock::now() < give_up) {
      kiv::remove_file_quietly(kiv::ready_path(id_));
      std::this_thread::sleep_for(20ms);
    }
    reader_.join();  // the pipe ends with the program
  }

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& id() const { return id_; }

  /// Whether the endpoint is published and the agent marked idle.
  bool listening() const {
    return kiv::lookup_agent_address(id_, kiv::murlery_dir()) && kiv::idle_ready_exists(id_);
  }

  LineLog log;

 private:
  static fs::path platform_exe_dir() {
    const auto exe = kiv::platform::current_exe_path();
    if (!exe) throw std::runtime_error("cannot tell where this program is");
    return exe->parent_path();
  }

  std::string id_;
  fs::path rc_;
  fs::path err_;
  std::thread reader_;
};

// A temporary home for one benchmark, KIV_HOME pointing into it while no
// other thread of this process runs.
class BenchHome {
 public:
  explicit BenchHome(const std::string& name)
      : root_(fs::temp_directory_path() /
              ("kiv-message-bench-" + name + "-" + std::to_string(kiv::platform::current_pid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    kiv::platform::set_env("KIV_HOME", (root_ / "home").string());
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Connects to the listener's endpoint, writes one frame and closes, as a
// sender does; returns when the frame was handed to the connection.
std::optional<Clock::time_point> send_and_close(const std::string& id, const std::string& body) {
  const auto address = kiv::lookup_agent_address(id, kiv::murlery_dir());
  if (!address) return std::nullopt;
  auto socket = kiv::platform::connect_with_timeout(*address, 2s);
  if (!socket) return std::nullopt;
  socket->set_deadline(Clock::now() + 5s);
  const auto written = Clock::now();
  if (!kiv::write_frame(*socket, "bench", body)) return std::nullopt;
  return written;
}

// One sender's message: the whole delivery path, or a frame written
// straight to an address looked up once.
using SendOne = std::function<void(int k)>;

// A send this slow waited for the kernel to retry its connection: the
// listen backlog was full.
constexpr auto kStalledSend = 500ms;

// Messages per second printed while range(0) sender threads send range(1)
// messages between them, and how many sends stalled.
void run_throughput(benchmark::State& state, Listener& listener, const SendOne& send_one) {
  const int senders = static_cast<int>(state.range(0));
  const int total = static_cast<int>(state.range(1));
  double slowest = 0;
  double fastest = 0;
  std::atomic<int> stalled{0};
  for (auto _ : state) {
    const std::size_t before = listener.log.size();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&, s] {
        for (int k = s; k < total; k += senders) {
          const auto began = Clock::now();
          send_one(k);
          if (Clock::now() - began >= kStalledSend) ++stalled;
        }
      });
    }
    for (auto& t : threads) t.join();
    const auto last = listener.log.wait_for_count(before + total, 30s);
    if (!last) {
      state.SkipWithError("not every message was printed");
      break;
    }
    const double seconds = std::chrono::duration<double>(*last - start).count();
    state.SetIterationTime(seconds);
    const double rate = total / seconds;
    slowest = slowest == 0 ? rate : std::min(slowest, rate);
    fastest = std::max(fastest, rate);
  }
  state.counters["stalled_sends"] = stalled.load();
  state.counters["slowest_msgs_per_s"] = slowest;
  state.counters["fastest_msgs_per_s"] = fastest;
  state.SetItemsProcessed(state.iterations() * total);
}

// Senders as the system has them: registry lookup, connect, frame, close,
// the spool when that fails.
void BM_Throughput(benchmark::State& state) {
  BenchHome home("throughput");
  Listener listener(home.root(), "bench-listener", 500);
  if (!listener.listening()) {
    state.SkipWithError("the listener did not start");
    return;
  }
  std::atomic<int> spooled{0};
  std::atomic<int> lost{0};
  run_throughput(state, listener, [&](int k) {
    const auto outcome =
        kiv::try_deliver_message(listener.id(), "bench", "tp-" + std::to_string(k));
    if (!outcome) {
      ++lost;
    } else if (*outcome == kiv::DeliveryOutcome::spooled) {
      ++spooled;
    }
  });
  state.counters["spooled"] = spooled.load();
  state.counters["lost"] = lost.load();
}

// The listener's side alone: connect and frame, no registry lookup.
void BM_ThroughputKnownAddress(benchmark::State& state) {
  BenchHome home("known");
  Listener listener(home.root(), "bench-listener", 500);
  if (!listener.listening()) {
    state.SkipWithError("the listener did not start");
    return;
  }
  const auto address = kiv::lookup_agent_address(listener.id(), kiv::murlery_dir());
  std::atomic<int> failed{0};
  run_throughput(state, listener, [&](int k) {
    auto socket = kiv::platform::connect_with_timeout(address.value_or(""), 2s);
    if (!socket) {
      ++failed;
      return;
    }
    socket->set_deadline(Clock::now() + 5s);
    if (!kiv::write_frame(*socket, "bench", "tp-" + std::to_string(k))) ++failed;
  });
  state.counters["failed"] = failed.load();
}

// Sends `count` messages one after the other through `send`, which returns
// the instant to measure from, and collects the time until each is printed.
using TimedSend = std::function<std::optional<Clock::time_point>(const std::string& body)>;
bool time_to_line(Listener& listener, const std::string& prefix, int count, const TimedSend& send,
                  std::vector<double>& delays_ms) {
  for (int k = 0; k < count; ++k) {
    const std::string body = prefix + std::to_string(k);
    const std::size_t before = listener.log.size();
    const auto from = send(body);
    if (!from) return false;
    const auto seen = listener.log.wait_for(">" + body + "<", before, 5s);
    if (!seen) return false;
    delays_ms.push_back(ms_between(*from, *seen));
  }
  return true;
}

void BM_Latency(benchmark::State& state) {
  const int count = 250;
  BenchHome home("latency");
  Listener listener(home.root(), "bench-listener", 500);
  if (!listener.listening()) {
    state.SkipWithError("the listener did not start");
    return;
  }
  std::vector<double> write_ms;
  std::vector<double> call_ms;
  for (auto _ : state) {
    const bool written = time_to_line(
        listener, "lat-", count,
        [&](const std::string& body) { return send_and_close(listener.id(), body); }, write_ms);
    // The same through the sender's whole path: registry lookup, connect,
    // frame, close.
    const bool delivered = time_to_line(
        listener, "call-", count,
        [&](const std::string& body) {
          const auto called = Clock::now();
          kiv::deliver_message(listener.id(), "bench", body);
          return std::optional(called);
        },
        call_ms);
    if (!written || !delivered) {
      state.SkipWithError("a message was not sent or not printed");
      return;
    }
  }
  state.counters["write_median_ms"] = percentile(write_ms, 0.5);
  state.counters["write_p99_ms"] = percentile(write_ms, 0.99);
  state.counters["call_median_ms"] = percentile(call_ms, 0.5);
  state.counters["call_p99_ms"] = percentile(call_ms, 0.99);
  state.counters["messages"] = static_cast<double>(write_ms.size() + call_ms.size());
}

void BM_SilentPeerAlarmDelay(benchmark::State& state) {
  const int silent = static_cast<int>(state.range(0));
  const int rounds = 10;
  BenchHome home("silent-" + std::to_string(silent));
  Listener listener(home.root(), "bench-listener", 500);
  if (!listener.listening()) {
    state.SkipWithError("the listener did not start");
    return;
  }
  const auto address = kiv::lookup_agent_address(listener.id(), kiv::murlery_dir());
  std::vector<double> delays_ms;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const std::string message = "alarm-" + std::to_string(r);
      const std::int64_t epoch = kiv::now_secs() + 2;
      const std::size_t before = listener.log.size();
      kiv::create_alarm(listener.id(), epoch, message);
      const auto due_sys = SysClock::time_point(std::chrono::seconds(epoch));
      // The same instant on the monotonic clock.
      const auto due = Clock::now() + (due_sys - SysClock::now());
      std::this_thread::sleep_until(due - 50ms);
      std::vector<kiv::platform::Socket> peers;
      for (int k = 0; k < silent && address; ++k) {
        if (auto s = kiv::platform::connect_with_timeout(*address, 2s)) {
          peers.push_back(std::move(s).value());
        }
      }
      const auto seen = listener.log.wait_for(">" + message + "<", before, 10s);
      if (!seen) {
        state.SkipWithError("the alarm was not printed");
        return;
      }
      delays_ms.push_back(ms_between(due, *seen));
    }
  }
  state.counters["median_ms"] = percentile(delays_ms, 0.5);
  state.counters["max_ms"] = percentile(delays_ms, 1.0);
  state.counters["alarms"] = static_cast<double>(delays_ms.size());
}

// Senders and messages: bursts beyond the listen backlog, and one within it.
void throughput_args(benchmark::internal::Benchmark* b) {
  b->Args({1, 400})->Args({4, 400})->Args({16, 400})->Args({16, 100});
  b->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Throughput)->Apply(throughput_args);
BENCHMARK(BM_ThroughputKnownAddress)->Apply(throughput_args);
BENCHMARK(BM_Latency)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SilentPeerAlarmDelay)->Arg(0)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
