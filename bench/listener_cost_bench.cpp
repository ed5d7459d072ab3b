// What one listener costs, each figure beside an anchor measured in the
// same run on the same machine, so that a busy machine moves both alike. The
// anchors are small C programs built beside this one (bench/anchors/), each
// doing only what the listener must for its figure.
//
// - BM_IdleListener: CPU-seconds per hour of a listener that has nothing to
//   do, with its own wait (no --poll-ms), and whether its perch changed (a file
//   created or deleted) while it idled, over two minutes; beside it
//   anchor_idle_waker (wakes every 500 ms for ten stat calls) and
//   anchor_sleeper (blocks on a directory watch; zero).
// - BM_Intake/N: messages per second printed while N senders connect, write
//   one frame and close, against a minimal frame-reading server (this
//   program started with --frame-server) fed the same way, in the best of
//   eight rounds each; the CPU each used per message; and (N = 1) the
//   median time from a sender's write to the printed line, against the
//   same server.
// - BM_History: CPU per idle pass and the median time from write to EVENT
//   line of a listener whose spool holds 100,000 delivered rows, against one
//   with an empty spool.
// - BM_AlarmTool: the whole `murl alarm` process with 40,000 alarms pending,
//   against the same with none; the difference per pending alarm.
// - BM_AlarmDelay: how late an alarm's EVENT line comes after its due second
//   begins (p50, p99), against anchor_timer_printer (a timerfd set to the
//   same seconds, its line read the same way) and a plain timer thread.
// - BM_LateAlarm/P: alarms set 450 to 50 ms before their second at
//   --poll-ms P: how late each line comes, against the timer printer told
//   at the same moments.
// - BM_SilentPeers: write to EVENT line of a message sent while 200
//   connections stay silent, against the same on the quiet listener before
//   any peer came.
// - BM_TricklingPeers/N: N connections that each send one byte of a frame
//   and stall (each opened again once the listener closes it) while an
//   alarm falls due and a proven `murl send` starts at its second: how late
//   the alarm's line comes after its second, the time from the send's start
//   to its line, and how often the message was printed; N = 0 is the
//   anchor, the same listener with no peer at all.
// - BM_DescriptorLimit/S/N: a listener started with 64 file descriptors at
//   most, S connections that stay silent and then N that each send one
//   frame, while two alarms fall due: the listener's CPU share over the
//   whole time (its mean and its busiest second), how often it called
//   accept and how many of those calls failed (where strace counts them),
//   how many frames were acknowledged, whether each of those and both
//   alarms were printed with nobody touching the perch, and the seconds
//   until the last of them was.
// - BM_SendProcess: the whole `murl send` process to a running listener,
//   against anchor_registry_sender (the registry lookup, the challenge
//   opening and the frame with a message id, as murl sends it, in C),
//   `murl --version` (process start alone) and /bin/true (starting any
//   program).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "bench_children.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "murl/new_alarm.h"
#include "platform/path.h"

namespace {
using namespace bench;

// The frame-reading server: accepts one connection at a time, reads its
// frame, prints one line per message and answers as the listener answers
// a frame without an opening; ends when its stop file appears.
int frame_server(const fs::path& address_file) {
  auto listener = kiv::platform::listen_loopback();
  if (!listener) return 1;
  const auto address = kiv::platform::local_address(*listener);
  if (!address) return 1;
  const fs::path temp = address_file.string() + ".tmp";
  std::ofstream(temp) << *address;
  fs::rename(temp, address_file);
  const fs::path stop = address_file.string() + ".stop";
  for (;;) {
    if (!kiv::platform::wait_for_input(&*listener, {}, 100).listener) {
      if (fs::exists(stop)) return 0;
      continue;
    }
    auto connection = kiv::platform::accept_connection(*listener);
    if (!connection) continue;
    connection->set_deadline(Clock::now() + 1s);
    const auto payload = kiv::read_frame(*connection);
    if (!payload) continue;
    const kiv::ReplyTo message = kiv::split_reply_to(*payload);
    std::printf("<EVENT type=\"msg\" from=\"%s\">%s</EVENT>\n", message.from_id.c_str(),
                message.body.c_str());
    std::fflush(stdout);
    (void)kiv::write_all(*connection, "ACK\n");
    (void)kiv::platform::shutdown_write(*connection);
  }
}

class FrameServer {
 public:
  explicit FrameServer(const fs::path& root)
      : address_file_(root / "frame-server.address"),
        child_(root, "frame-server",
               built_program("listener_cost_bench", {"--frame-server", address_file_.string()}),
               [stop = kiv::platform::path_from_utf8(kiv::platform::path_to_utf8(address_file_) +
                                                     ".stop")] { std::ofstream{stop}; }),
        log(child_.log) {
    const auto give_up = Clock::now() + 10s;
    while (!fs::exists(address_file_) && Clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
  }

  std::uint32_t pid() const { return child_.pid(); }

  std::optional<std::string> address() const {
    std::ifstream in(address_file_);
    std::string text;
    if (!(in >> text)) return std::nullopt;
    return text;
  }

 private:
  fs::path address_file_;
  LoggedChild child_;

 public:
  LineLog& log;
};

// One of the C anchors built beside this benchmark (bench/anchors/): run
// with a directory of its own under `root` as its argument; destruction
// writes the file "stop" there, which ends it.
class Anchor {
 public:
  Anchor(const fs::path& root, const std::string& program)
      : dir_(made(root / kiv::platform::path_from_utf8(program))),
        child_(root, program, built_program(program, {kiv::platform::path_to_utf8(dir_)}),
               [stop = dir_ / "stop"] { std::ofstream{stop}; }),
        log(child_.log) {}

  std::uint32_t pid() const { return child_.pid(); }

  /// For the timer printer: adds the alarm `label` due at `epoch`, writing
  /// the whole list anew and renaming it into place.
  void add_alarm(std::int64_t epoch, const std::string& label) {
    alarms_ += std::to_string(epoch) + " " + label + "\n";
    const fs::path temp = dir_ / "alarms.tmp";
    std::ofstream(temp) << alarms_;
    fs::rename(temp, dir_ / "alarms");
  }

 private:
  static fs::path made(fs::path dir) {
    fs::create_directories(dir);
    return dir;
  }

  fs::path dir_;
  std::string alarms_;
  LoggedChild child_;

 public:
  LineLog& log;
};

// The arrival of a line on the system clock, for a line that arrived at
// `seen` on the steady clock.
SysClock::time_point on_system_clock(Clock::time_point seen) {
  return SysClock::now() - std::chrono::duration_cast<SysClock::duration>(Clock::now() - seen);
}

// Milliseconds from the start of second `due` to `seen`.
double ms_after_second(Clock::time_point seen, std::int64_t due) {
  return std::chrono::duration<double, std::milli>(on_system_clock(seen) -
                                                   SysClock::time_point(std::chrono::seconds(due)))
      .count();
}

constexpr int kSendTries = 5;

// Messages per second printed while `senders` threads send `total` messages
// between them to `address`, each a connection of its own; none when not
// every message was printed.
std::optional<double> intake_rate(LineLog& log, const std::string& address, int senders,
                                  int total) {
  const std::size_t before = log.size();
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      for (int k = s; k < total; k += senders) {
        // A connection the loaded machine drops is tried again, as for
        // both sides alike.
        int tries = 0;
        while (!send_frame(address, "tp-" + std::to_string(k))) {
          if (++tries == kSendTries) {
            ++failed;
            break;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed > 0) return std::nullopt;
  const auto last = log.wait_for_count(before + static_cast<std::size_t>(total), 60s);
  if (!last) return std::nullopt;
  return total / std::chrono::duration<double>(*last - start).count();
}

// Milliseconds from the write of each of `count` messages, sent one after
// the other, to its printed line; empty when one was not printed in time.
std::vector<double> write_to_line_ms(LineLog& log, const std::string& address,
                                     const std::string& prefix, int count,
                                     std::chrono::milliseconds limit = 10s) {
  std::vector<double> delays;
  for (int k = 0; k < count; ++k) {
    const std::string body = prefix + std::to_string(k);
    const std::size_t before = log.size();
    const auto written = send_frame(address, body);
    if (!written) return {};
    const auto seen = log.wait_for(">" + body + "<", before, limit);
    if (!seen) return {};
    delays.push_back(ms_between(*written, *seen));
  }
  return delays;
}

// A listener started for one row, with the address and process id that the
// row measures it through.
struct StartedListener {
  std::unique_ptr<Listener> listener;
  std::string address;
  std::uint32_t pid = 0;
};

// Starts listener `murl_id` in the home `root`, with its own wait unless
// `poll_ms` is given; none, and the row skipped, when it did not come up.
std::optional<StartedListener> start_listener(benchmark::State& state, const fs::path& root,
                                              const std::string& murl_id,
                                              int poll_ms = kListenerOwnWait) {
  auto listener = std::make_unique<Listener>(root, murl_id, poll_ms);
  const auto address = listener->address();
  const auto pid = listener->pid();
  if (!listener->listening() || !address || !pid) {
    state.SkipWithError("a listener did not start");
    return std::nullopt;
  }
  return StartedListener{std::move(listener), *address, *pid};
}

// The CPU-seconds per second that each process of `pids` used while
// `window` passed; none, and the row skipped, when one cannot be read.
std::optional<std::vector<double>> cpu_share_during(benchmark::State& state,
                                                    const std::vector<std::uint32_t>& pids,
                                                    std::chrono::seconds window) {
  std::vector<std::optional<double>> before;
  for (const auto pid : pids) before.push_back(process_cpu_seconds(pid));
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> shares;
  for (std::size_t k = 0; k < pids.size(); ++k) {
    const auto after = process_cpu_seconds(pids[k]);
    if (!before[k] || !after) {
      state.SkipWithError("cannot read a process's CPU time");
      return std::nullopt;
    }
    shares.push_back((*after - *before[k]) / seconds);
  }
  return shares;
}

// How long a listener takes to start before its idle cost can be measured.
constexpr auto kStartUp = 1s;

void BM_IdleListener(benchmark::State& state) {
  const auto window = std::chrono::seconds(state.range(0));
  BenchHome home("idle");
  const auto idle = start_listener(state, home.root(), "idle-listener");
  if (!idle) return;
  // The anchors idle beside it: a process that wakes every 500 ms for ten
  // stat calls, and one that sleeps on a directory watch; their starts too
  // are over before the window opens.
  Anchor waker(home.root(), "anchor_idle_waker");
  Anchor sleeper(home.root(), "anchor_sleeper");
  std::this_thread::sleep_for(kStartUp);
  const fs::path perch = kiv::perch_dir(idle->listener->id());
  for (auto _ : state) {
    const auto perch_before = fs::last_write_time(perch);
    const auto shares = cpu_share_during(state, {idle->pid, waker.pid(), sleeper.pid()}, window);
    if (!shares) return;
    state.counters["cpu_s_per_hour"] = (*shares)[0] * 3600;
    state.counters["waker_cpu_s_per_hour"] = (*shares)[1] * 3600;
    state.counters["sleeper_cpu_s_per_hour"] = (*shares)[2] * 3600;
    state.counters["perch_changed"] = fs::last_write_time(perch) != perch_before ? 1 : 0;
  }
}

void BM_Intake(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  const int total = 300;
  const int rounds = 8;
  BenchHome home("intake-" + std::to_string(senders));
  const auto started = start_listener(state, home.root(), "intake-listener");
  if (!started) return;
  Listener& listener = *started->listener;
  const std::string& listener_address = started->address;
  FrameServer server(home.root());
  const auto server_address = server.address();
  if (!server_address) {
    state.SkipWithError("the frame server did not start");
    return;
  }
  std::vector<double> listener_rates;
  std::vector<double> server_rates;
  // CPU of each side while it took its own rounds' messages.
  double listener_cpu_s = 0;
  double server_cpu_s = 0;
  auto cpu_of = [](std::uint32_t pid) { return process_cpu_seconds(pid).value_or(0); };
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const double listener_before = cpu_of(started->pid);
      const auto a = intake_rate(listener.log, listener_address, senders, total);
      listener_cpu_s += cpu_of(started->pid) - listener_before;
      const double server_before = cpu_of(server.pid());
      const auto b = intake_rate(server.log, *server_address, senders, total);
      server_cpu_s += cpu_of(server.pid()) - server_before;
      if (!a || !b) {
        state.SkipWithError("not every message was sent and printed");
        return;
      }
      listener_rates.push_back(*a);
      server_rates.push_back(*b);
    }
  }
  const double messages = static_cast<double>(rounds) * total;
  state.counters["listener_cpu_us_per_msg"] = listener_cpu_s * 1e6 / messages;
  state.counters["anchor_cpu_us_per_msg"] = server_cpu_s * 1e6 / messages;
  state.counters["cpu_ratio"] = server_cpu_s > 0 ? listener_cpu_s / server_cpu_s : 0;
  // A connection that the kernel drops is retried a second later; such a
  // stall, not either server, then decides a round. The best round of each
  // shows what the server itself takes in.
  const double listener_rate = percentile(listener_rates, 1.0);
  const double server_rate = percentile(server_rates, 1.0);
  state.counters["listener_msgs_per_s"] = listener_rate;
  state.counters["anchor_msgs_per_s"] = server_rate;
  state.counters["rate_ratio"] = listener_rate / server_rate;
  if (senders == 1) {
    // The write-to-line time, one message at a time.
    const auto a = write_to_line_ms(listener.log, listener_address, "lat-", 200);
    const auto b = write_to_line_ms(server.log, *server_address, "lat-", 200);
    if (a.empty() || b.empty()) {
      state.SkipWithError("a message was not printed");
      return;
    }
    state.counters["listener_p50_ms"] = percentile(a, 0.5);
    state.counters["anchor_p50_ms"] = percentile(b, 0.5);
    state.counters["p50_ratio"] = percentile(a, 0.5) / percentile(b, 0.5);
  }
}

// Fills the spool of `murl_id` with `rows` rows that were delivered long ago.
bool fill_delivered(const std::string& murl_id, int rows) {
  auto conn = kiv::open_spool(murl_id, kiv::murlery_dir());
  if (!conn) return false;
  return conn
      ->execute(
          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
          std::to_string(rows) +
          ") INSERT INTO messages (from_id, body, created_at, delivered) "
          "SELECT 'old-sender', 'an old message, delivered long ago, number ' || x, 1, 1 FROM n")
      .has_value();
}

void BM_History(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const auto window = 10s;
  BenchHome home("history");
  if (!fill_delivered("full-listener", rows)) {
    state.SkipWithError("cannot fill the spool");
    return;
  }
  // At a pass of 500 ms, so that each has passes to compare.
  const auto empty = start_listener(state, home.root(), "empty-listener", 500);
  if (!empty) return;
  const auto full = start_listener(state, home.root(), "full-listener", 500);
  if (!full) return;
  std::this_thread::sleep_for(kStartUp);
  for (auto _ : state) {
    const auto shares = cpu_share_during(state, {empty->pid, full->pid}, window);
    if (!shares) return;
    const double pass_s = 0.5;
    const double empty_pass_ms = (*shares)[0] * pass_s * 1000;
    const double full_pass_ms = (*shares)[1] * pass_s * 1000;
    state.counters["empty_pass_cpu_ms"] = empty_pass_ms;
    state.counters["full_pass_cpu_ms"] = full_pass_ms;
    state.counters["pass_ratio"] = empty_pass_ms > 0 ? full_pass_ms / empty_pass_ms : 0;
    std::vector<double> empty_ms;
    std::vector<double> full_ms;
    for (int k = 0; k < 100; ++k) {
      const auto a =
          write_to_line_ms(empty->listener->log, empty->address, "e" + std::to_string(k) + "-", 1);
      const auto b =
          write_to_line_ms(full->listener->log, full->address, "f" + std::to_string(k) + "-", 1);
      if (a.empty() || b.empty()) {
        state.SkipWithError("a message was not printed");
        return;
      }
      empty_ms.push_back(a[0]);
      full_ms.push_back(b[0]);
    }
    state.counters["empty_msg_p50_ms"] = percentile(empty_ms, 0.5);
    state.counters["full_msg_p50_ms"] = percentile(full_ms, 0.5);
    state.counters["msg_ratio"] = percentile(full_ms, 0.5) / percentile(empty_ms, 0.5);
  }
}

void BM_AlarmTool(benchmark::State& state) {
  const int pending = static_cast<int>(state.range(0));
  const int runs = 7;
  BenchHome home("alarm-tool");
  const std::string id = "alarm-tool";
  const fs::path pulse_file = kiv::pulse_file_path(id);
  const fs::path full_copy = home.root() / "full.json";
  std::vector<kiv::PulseEntry> entries;
  const std::int64_t far = kiv::now_secs() + 86400 * 365;
  for (int k = 0; k < pending; ++k) {
    entries.push_back({far + k, "pending alarm number " + std::to_string(k)});
  }
  kiv::save_pulse_file(full_copy, entries);
  const auto command = built_program("murl", {"alarm", id, "+86400", "bench-alarm"});
  std::vector<double> none_ms;
  std::vector<double> full_ms;
  for (auto _ : state) {
    for (int r = 0; r < runs; ++r) {
      std::error_code ec;
      fs::remove(pulse_file, ec);
      const auto a = run_ms(command);
      fs::copy_file(full_copy, pulse_file, fs::copy_options::overwrite_existing, ec);
      const auto b = run_ms(command);
      if (!a || !b || ec) {
        state.SkipWithError("murl alarm failed");
        return;
      }
      none_ms.push_back(*a);
      full_ms.push_back(*b);
    }
  }
  const double none = percentile(none_ms, 0.5);
  const double full = percentile(full_ms, 0.5);
  state.counters["none_pending_ms"] = none;
  state.counters["all_pending_ms"] = full;
  state.counters["us_per_pending"] = (full - none) * 1000 / pending;
}

void BM_AlarmDelay(benchmark::State& state) {
  const int alarms = static_cast<int>(state.range(0));
  BenchHome home("alarm-delay");
  const auto started = start_listener(state, home.root(), "alarm-listener");
  if (!started) return;
  Listener& listener = *started->listener;
  Anchor printer(home.root(), "anchor_timer_printer");
  std::vector<double> listener_ms;
  std::vector<double> printer_ms;
  std::vector<double> timer_ms;
  for (auto _ : state) {
    const std::int64_t first = kiv::now_secs() + 2;
    const std::size_t before = listener.log.size();
    const std::size_t printer_before = printer.log.size();
    for (int k = 0; k < alarms; ++k) {
      kiv::create_alarm(listener.id(), first + k, "due-" + std::to_string(k));
      printer.add_alarm(first + k, "due-" + std::to_string(k));
    }
    // The same seconds, waited for by a plain timer thread.
    std::thread timer([&] {
      for (int k = 0; k < alarms; ++k) {
        const auto due = SysClock::time_point(std::chrono::seconds(first + k));
        std::this_thread::sleep_until(due);
        timer_ms.push_back(
            std::chrono::duration<double, std::milli>(SysClock::now() - due).count());
      }
    });
    for (int k = 0; k < alarms; ++k) {
      const std::string label = "due-" + std::to_string(k);
      const auto seen = listener.log.wait_for(">" + label + "<", before, 10s);
      const auto printed = printer.log.wait_for(label, printer_before, 10s);
      if (!seen || !printed) break;
      listener_ms.push_back(ms_after_second(*seen, first + k));
      printer_ms.push_back(ms_after_second(*printed, first + k));
    }
    timer.join();
    if (listener_ms.size() != static_cast<std::size_t>(alarms)) {
      state.SkipWithError("an alarm was not printed");
      return;
    }
  }
  state.counters["listener_p50_ms"] = percentile(listener_ms, 0.5);
  state.counters["listener_p99_ms"] = percentile(listener_ms, 0.99);
  state.counters["printer_p50_ms"] = percentile(printer_ms, 0.5);
  state.counters["printer_p99_ms"] = percentile(printer_ms, 0.99);
  state.counters["timer_p50_ms"] = percentile(timer_ms, 0.5);
  state.counters["timer_p99_ms"] = percentile(timer_ms, 0.99);
  state.counters["p50_above_anchor_ms"] =
      percentile(listener_ms, 0.5) - percentile(printer_ms, 0.5);
  state.counters["p99_above_anchor_ms"] =
      percentile(listener_ms, 0.99) - percentile(printer_ms, 0.99);
}

// Alarms set when less than a pass is left before their second (from 450
// down to 50 ms before it), at the given --poll-ms: how late each line
// comes after its second, against the timer printer told at the same
// moments.
void BM_LateAlarm(benchmark::State& state) {
  const int poll_ms = static_cast<int>(state.range(0));
  const int rounds = 9;
  BenchHome home("late-alarm-" + std::to_string(poll_ms));
  auto listener = std::make_unique<Listener>(home.root(), "late-listener", poll_ms);
  if (!listener->listening()) {
    state.SkipWithError("a listener did not start");
    return;
  }
  Anchor printer(home.root(), "anchor_timer_printer");
  std::vector<double> listener_ms;
  std::vector<double> printer_ms;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const std::int64_t due = kiv::now_secs() + 2;
      const auto ahead = std::chrono::milliseconds(450 - 50 * r);
      std::this_thread::sleep_until(SysClock::time_point(std::chrono::seconds(due)) - ahead);
      const std::string label = "late-" + std::to_string(r);
      const std::size_t before = listener->log.size();
      const std::size_t printer_before = printer.log.size();
      kiv::create_alarm(listener->id(), due, label);
      printer.add_alarm(due, label);
      const auto seen = listener->log.wait_for(">" + label + "<", before, 10s);
      const auto printed = printer.log.wait_for(label, printer_before, 10s);
      if (!seen || !printed) {
        state.SkipWithError("an alarm was not printed");
        return;
      }
      listener_ms.push_back(ms_after_second(*seen, due));
      printer_ms.push_back(ms_after_second(*printed, due));
    }
  }
  state.counters["listener_p50_ms"] = percentile(listener_ms, 0.5);
  state.counters["listener_max_ms"] = percentile(listener_ms, 1.0);
  state.counters["printer_p50_ms"] = percentile(printer_ms, 0.5);
  state.counters["printer_max_ms"] = percentile(printer_ms, 1.0);
}

// Opens `count` connections to `address` that never send a byte, eight at a
// time; those that cannot connect within two seconds are left out.
std::vector<kiv::platform::Socket> open_silent(const std::string& address, int count) {
  std::vector<kiv::platform::Socket> peers;
  std::mutex mutex;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (next++ < count) {
        auto socket = kiv::platform::connect_with_timeout(address, 2s);
        if (!socket) continue;
        std::lock_guard lock(mutex);
        peers.push_back(std::move(socket).value());
      }
    });
  }
  for (auto& t : threads) t.join();
  return peers;
}

void BM_SilentPeers(benchmark::State& state) {
  const int silent = static_cast<int>(state.range(0));
  const int rounds = 3;
  BenchHome home("silent");
  const auto started = start_listener(state, home.root(), "silent-listener");
  if (!started) return;
  Listener& listener = *started->listener;
  const std::string& address = started->address;
  std::vector<double> quiet_ms;
  std::vector<double> crowded_ms;
  double connected = 0;
  for (auto _ : state) {
    // The quiet case first, on a listener that no peer has met yet: taken
    // after a round of silent peers, it would measure a listener still busy
    // with their closed connections.
    quiet_ms = write_to_line_ms(listener.log, address, "quiet-", 20);
    if (quiet_ms.empty()) {
      state.SkipWithError("a message was not printed");
      return;
    }
    for (int r = 0; r < rounds; ++r) {
      std::vector<kiv::platform::Socket> peers = open_silent(address, silent);
      connected = static_cast<double>(peers.size());
      std::this_thread::sleep_for(20ms);
      const auto crowded =
          write_to_line_ms(listener.log, address, "crowded-" + std::to_string(r), 1, 180s);
      peers.clear();
      if (crowded.empty()) {
        state.SkipWithError("a message was not printed");
        return;
      }
      crowded_ms.push_back(crowded[0]);
      if (crowded[0] > 10000) break;  // one such round tells enough
    }
  }
  state.counters["silent_connected"] = connected;
  state.counters["none_silent_ms"] = percentile(quiet_ms, 0.5);
  state.counters["with_silent_ms"] = percentile(crowded_ms, 0.5);
  state.counters["ratio"] = percentile(crowded_ms, 0.5) / percentile(quiet_ms, 0.5);
}

// Connections that each send one byte of a frame and stall, opened again
// as soon as the listener closes one, kept up by a thread of their own
// until destruction.
class Tricklers {
 public:
  Tricklers(std::string address, int count)
      : address_(std::move(address)), peers_(static_cast<std::size_t>(count)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
  }
  Tricklers(const Tricklers&) = delete;
  Tricklers& operator=(const Tricklers&) = delete;

  /// How many connections are open now.
  int open() const { return open_; }

 private:
  void run() {
    while (!stop_) {
      int open = 0;
      for (auto& peer : peers_) {
        if (peer) {
          // Anything but "nothing yet" (an answer, the end, an error) means
          // the listener is done with it.
          peer->set_deadline(Clock::now());
          char bytes[64];
          const auto got = peer->read(bytes, sizeof bytes);
          if (!got && got.error().kind == kiv::IoErrorKind::timed_out) {
            ++open;
            continue;
          }
          peer.reset();
        }
        auto socket = kiv::platform::connect_with_timeout(address_, 50ms);
        if (!socket) continue;
        socket->set_deadline(Clock::now() + 1s);
        if (!kiv::write_all(*socket, std::string(1, '\0'))) continue;
        peer = std::move(socket).value();
        ++open;
      }
      open_ = open;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string address_;
  std::vector<std::optional<kiv::platform::Socket>> peers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::thread thread_;
};

void BM_TricklingPeers(benchmark::State& state) {
  const int trickling = static_cast<int>(state.range(0));
  const int rounds = 5;
  BenchHome home("trickle-" + std::to_string(trickling));
  const auto started = start_listener(state, home.root(), "trickle-listener");
  if (!started) return;
  Listener& listener = *started->listener;
  std::optional<Tricklers> peers;
  if (trickling > 0) peers.emplace(started->address, trickling);
  std::this_thread::sleep_for(500ms);
  std::vector<double> alarm_ms;
  std::vector<double> send_ms;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const std::int64_t due = kiv::now_secs() + 2;
      const std::string alarm = "trickle-alarm-" + std::to_string(r);
      const std::string body = "trickle-send-" + std::to_string(r);
      const std::size_t before = listener.log.size();
      kiv::create_alarm(listener.id(), due, alarm);
      std::this_thread::sleep_until(SysClock::time_point(std::chrono::seconds(due)));
      const auto send_start = Clock::now();
      std::thread sender([&] {
        (void)run_ms(built_program("murl", {"send", listener.id(), body}));
      });
      const auto alarm_seen = listener.log.wait_for(">" + alarm + "<", before, 20s);
      const auto send_seen = listener.log.wait_for(">" + body + "<", before, 20s);
      sender.join();
      if (!alarm_seen || !send_seen) {
        state.SkipWithError("a line was not printed");
        return;
      }
      alarm_ms.push_back(ms_after_second(*alarm_seen, due));
      send_ms.push_back(ms_between(send_start, *send_seen));
    }
  }
  // A second copy would come once a sender had given up (after 5 s) and
  // spooled its message.
  std::this_thread::sleep_for(6s);
  int printed_twice = 0;
  for (int r = 0; r < rounds; ++r) {
    if (listener.log.count(">trickle-send-" + std::to_string(r) + "<") > 1) ++printed_twice;
  }
  state.counters["trickling_open"] = peers ? peers->open() : 0;
  state.counters["alarm_p50_ms"] = percentile(alarm_ms, 0.5);
  state.counters["alarm_max_ms"] = percentile(alarm_ms, 1.0);
  state.counters["send_p50_ms"] = percentile(send_ms, 0.5);
  state.counters["send_max_ms"] = percentile(send_ms, 1.0);
  state.counters["printed_twice"] = printed_twice;
}

// The CPU share of process `pid` in each second from construction until
// stop(), sampled by a thread of its own.
class CpuSampler {
 public:
  explicit CpuSampler(std::uint32_t pid) : pid_(pid) {
    thread_ = std::thread([this] { run(); });
  }
  ~CpuSampler() { stop(); }
  CpuSampler(const CpuSampler&) = delete;
  CpuSampler& operator=(const CpuSampler&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  /// CPU-seconds per second over the whole time; none when unreadable.
  std::optional<double> mean() const {
    if (!first_ || !last_ || wall_s_ <= 0) return std::nullopt;
    return (*last_ - *first_) / wall_s_;
  }
  /// The largest share of any one second.
  double busiest() const { return percentile(shares_, 1.0); }

 private:
  void run() {
    const auto start = Clock::now();
    first_ = process_cpu_seconds(pid_);
    auto previous = first_;
    auto previous_at = start;
    while (!stop_) {
      std::this_thread::sleep_for(1s);
      const auto now = Clock::now();
      const auto cpu = process_cpu_seconds(pid_);
      if (cpu && previous) {
        shares_.push_back((*cpu - *previous) /
                          std::chrono::duration<double>(now - previous_at).count());
      }
      if (cpu) last_ = cpu;
      wall_s_ = std::chrono::duration<double>(now - start).count();
      previous = cpu;
      previous_at = now;
    }
  }

  std::uint32_t pid_;
  std::optional<double> first_;
  std::optional<double> last_;
  double wall_s_ = 0;
  std::vector<double> shares_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Connects `count` senders to `address` from 16 threads, each writing one
// frame "<prefix><k>" as soon as it is connected (trying again while the
// listener's backlog refuses it, until `give_up`), then waiting until
// `give_up` for its answer; gives the bodies that were acknowledged.
std::vector<std::string> send_and_await_acks(const std::string& address, const std::string& prefix,
                                             int count, Clock::time_point give_up) {
  std::vector<std::string> acknowledged;
  std::mutex mutex;
  std::vector<std::thread> threads;
  constexpr int kThreads = 16;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<std::string, kiv::platform::Socket>> open;
      for (int k = t; k < count; k += kThreads) {
        const std::string body = prefix + std::to_string(k);
        while (Clock::now() < give_up) {
          auto socket = kiv::platform::connect_with_timeout(address, 2s);
          if (!socket) continue;
          socket->set_deadline(Clock::now() + 2s);
          if (!kiv::write_frame(*socket, "", body)) break;
          open.emplace_back(body, std::move(socket).value());
          break;
        }
      }
      for (auto& [body, socket] : open) {
        socket.set_deadline(give_up);
        const auto answer = kiv::read_answer(socket);
        if (!answer || !answer->starts_with("ACK")) continue;
        std::lock_guard lock(mutex);
        acknowledged.push_back(body);
      }
    });
  }
  for (auto& t : threads) t.join();
  return acknowledged;
}

void BM_DescriptorLimit(benchmark::State& state) {
  const int silent = static_cast<int>(state.range(0));
  const int sending = static_cast<int>(state.range(1));
  BenchHome home("descriptor-limit");
  const fs::path summary = home.root() / "accept-calls.txt";
  // The listener inherits the limit; this process takes its own back at once.
  const auto earlier = kiv::testing::set_descriptor_limit(64);
  if (!earlier) {
    state.SkipWithError("cannot set a descriptor limit here");
    return;
  }
  std::optional<StartedListener> started;
  {
    auto listener = std::make_unique<Listener>(home.root(), "limited-listener", 500, summary);
    kiv::testing::set_descriptor_limit(*earlier);
    const auto address = listener->address();
    const auto pid = listener->pid();
    if (!listener->listening() || !address || !pid) {
      state.SkipWithError("a listener did not start");
      return;
    }
    started = StartedListener{std::move(listener), *address, *pid};
  }
  Listener& listener = *started->listener;
  // This process holds every connection at once.
  if (*earlier < static_cast<std::uint64_t>(silent + sending) + 256) {
    kiv::testing::set_descriptor_limit(static_cast<std::uint64_t>(silent + sending) + 256);
  }
  const std::size_t before = listener.log.size();
  double silent_connected = 0;
  std::vector<std::string> acknowledged;
  std::optional<double> mean_cpu;
  double busiest_cpu = 0;
  double alarm_late_max_s = 0;
  int alarms_printed = 0;
  int unprinted = 0;
  int printed_twice = 0;
  double last_printed_s = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::int64_t first_due = kiv::now_secs() + 3;
    const std::vector<std::int64_t> dues = {first_due, first_due + 5};
    for (std::size_t k = 0; k < dues.size(); ++k) {
      kiv::create_alarm(listener.id(), dues[k], "limit-alarm-" + std::to_string(k));
    }
    CpuSampler cpu(started->pid);
    std::vector<kiv::platform::Socket> peers = open_silent(started->address, silent);
    silent_connected = static_cast<double>(peers.size());
    // Far below the five-minute spool deadline, far above what serving
    // them takes.
    const auto give_up = Clock::now() + 150s;
    acknowledged = send_and_await_acks(started->address, "limit-send-", sending, give_up);
    for (const std::string& body : acknowledged) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
      const auto seen = listener.log.wait_for(">" + body + "<", before, std::max(left, 0ms));
      if (!seen) {
        ++unprinted;
        continue;
      }
      last_printed_s = std::max(last_printed_s, ms_between(start, *seen) / 1000);
    }
    for (std::size_t k = 0; k < dues.size(); ++k) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
      const auto seen = listener.log.wait_for(">limit-alarm-" + std::to_string(k) + "<", before,
                                              std::max(left, 0ms));
      if (!seen) continue;
      ++alarms_printed;
      const auto seen_sys = SysClock::now() - (Clock::now() - *seen);
      alarm_late_max_s = std::max(
          alarm_late_max_s, std::chrono::duration<double>(
                                seen_sys - SysClock::time_point(std::chrono::seconds(dues[k])))
                                .count());
      last_printed_s = std::max(last_printed_s, ms_between(start, *seen) / 1000);
    }
    cpu.stop();
    mean_cpu = cpu.mean();
    busiest_cpu = cpu.busiest();
    peers.clear();
  }
  for (const std::string& body : acknowledged) {
    if (listener.log.count(">" + body + "<") > 1) ++printed_twice;
  }
  started.reset();  // strace writes its counts as the listener ends
  const auto accepts = read_syscall_count(summary, "accept4");
  state.counters["silent_connected"] = silent_connected;
  state.counters["acknowledged"] = static_cast<double>(acknowledged.size());
  state.counters["ack_unprinted"] = unprinted;
  state.counters["printed_twice"] = printed_twice;
  state.counters["alarms_printed"] = alarms_printed;
  state.counters["alarm_late_max_s"] = alarm_late_max_s;
  state.counters["last_printed_s"] = last_printed_s;
  state.counters["cpu_mean"] = mean_cpu ? *mean_cpu : -1;
  state.counters["cpu_busiest_s"] = busiest_cpu;
  state.counters["accept_calls"] = accepts ? accepts->calls : -1;
  state.counters["accept_failed"] = accepts ? accepts->errors : -1;
}

void BM_SendProcess(benchmark::State& state) {
  const int runs = 30;
  BenchHome home("send-process");
  const auto started = start_listener(state, home.root(), "send-listener");
  if (!started) return;
  const Listener& listener = *started->listener;
  const auto version = built_program("murl", {"--version"});
  kiv::platform::ChildOptions plain;
  plain.program = "/bin/true";
  const auto send = built_program("murl", {"send", listener.id(), "bench-body"});
  // The C sender: the registry lookup, the challenge opening and the frame
  // with a message id.
  const auto c_send = built_program(
      "anchor_registry_sender", {kiv::platform::path_to_utf8(kiv::registry_in(kiv::murlery_dir())),
                                 listener.id(), "bench-body"});
  std::vector<double> true_ms;
  std::vector<double> version_ms;
  std::vector<double> send_ms;
  std::vector<double> c_send_ms;
  for (auto _ : state) {
    for (int r = 0; r < runs; ++r) {
      const auto t = run_ms(plain);
      const auto a = run_ms(version);
      const auto b = run_ms(send);
      const auto c = run_ms(c_send);
      if (!t || !a || !b || !c) {
        state.SkipWithError("a sending process failed");
        return;
      }
      true_ms.push_back(*t);
      version_ms.push_back(*a);
      send_ms.push_back(*b);
      c_send_ms.push_back(*c);
    }
  }
  state.counters["anchor_send_ms"] = percentile(c_send_ms, 0.5);
  state.counters["send_ratio"] = percentile(send_ms, 0.5) / percentile(c_send_ms, 0.5);
  state.counters["bin_true_ms"] = percentile(true_ms, 0.5);
  state.counters["version_ms"] = percentile(version_ms, 0.5);
  state.counters["send_ms"] = percentile(send_ms, 0.5);
  state.counters["above_anchor_ms"] = percentile(send_ms, 0.5) - percentile(version_ms, 0.5);
}

// The Windows build under Wine, where there is one beside this build
// (build/windows/murl.exe): the Wine loader is KIV_WINE or
// /usr/lib/wine/wine64, the prefix WINEPREFIX or build/windows/wineprefix,
// which nothing else may use meanwhile (its processes' CPU is counted).
struct WineSetUp {
  fs::path loader;
  fs::path prefix;
  fs::path murl;
};

// How long a prefix takes to settle after a program started in it before
// its idle cost is measured: Wine starts its services with the first one,
// and its server writes the registry out a while after they changed it.
constexpr auto kWineSettles = 30s;

std::optional<WineSetUp> wine_set_up() {
  const fs::path windows = exe_dir().parent_path() / "windows";
  WineSetUp wine;
  wine.murl = windows / "murl.exe";
  const auto loader = kiv::platform::get_env("KIV_WINE");
  wine.loader = kiv::platform::path_from_utf8(loader ? *loader : "/usr/lib/wine/wine64");
  const auto prefix = kiv::platform::get_env("WINEPREFIX");
  wine.prefix = prefix ? kiv::platform::path_from_utf8(*prefix) : windows / "wineprefix";
  if (!fs::exists(wine.murl) || !fs::exists(wine.loader) || !fs::exists(wine.prefix)) {
    return std::nullopt;
  }
  return wine;
}

// A POSIX path as the Windows program under Wine names it (Wine's Z: drive
// is the root).
std::string windows_name(const fs::path& path) {
  std::string name = "Z:" + kiv::platform::path_to_utf8(fs::absolute(path));
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

// The Windows program `exe` with `args` under Wine, in the prefix.
kiv::platform::ChildOptions wine_program(const WineSetUp& wine, const fs::path& exe,
                                         std::vector<std::string> args) {
  kiv::platform::ChildOptions options;
  options.program = wine.loader;
  options.args = {kiv::platform::path_to_utf8(exe)};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.extra_env = {{"WINEPREFIX", kiv::platform::path_to_utf8(wine.prefix)},
                       {"WINEDEBUG", "-all"}};
  return options;
}

// `murl args...` under Wine with the home `home` (a directory of the
// benchmark's own: the Linux listeners keep theirs apart, so that no SQLite
// file is shared between the two builds' locking).
kiv::platform::ChildOptions wine_murl(const WineSetUp& wine, const fs::path& home,
                                      std::vector<std::string> args) {
  kiv::platform::ChildOptions options = wine_program(wine, wine.murl, std::move(args));
  options.extra_env.push_back({"KIV_HOME", windows_name(home)});
  options.extra_env.push_back({"USERPROFILE", windows_name(home.parent_path())});
  return options;
}

// One of the Windows anchors built beside the Windows murl
// (bench/anchors/win_*.c) under Wine, with a directory of its own under
// `root` as its argument (named as Wine names it); destruction writes the
// file "stop" there, which ends it. None where the Windows build has none.
class WineAnchor {
 public:
  static std::unique_ptr<WineAnchor> start(const WineSetUp& wine, const fs::path& root,
                                           const std::string& program) {
    const fs::path exe = wine.murl.parent_path() / kiv::platform::path_from_utf8(program + ".exe");
    if (!fs::exists(exe)) return nullptr;
    return std::unique_ptr<WineAnchor>(new WineAnchor(wine, root, program, exe));
  }

  std::uint32_t pid() const { return child_.pid(); }

  /// The frame server's address, once it has written it (at most 60 s).
  std::optional<std::string> address() const {
    const fs::path file = dir_ / "address";
    const auto give_up = Clock::now() + 60s;
    while (!fs::exists(file) && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
    std::ifstream in(file);
    std::string text;
    if (!(in >> text)) return std::nullopt;
    return text;
  }

 private:
  WineAnchor(const WineSetUp& wine, const fs::path& root, const std::string& program,
             const fs::path& exe)
      : dir_(made(root / kiv::platform::path_from_utf8(program))),
        child_(root, program, wine_program(wine, exe, {windows_name(dir_)}),
               [stop = dir_ / "stop"] { std::ofstream{stop}; }) {}

  static fs::path made(fs::path dir) {
    fs::create_directories(dir);
    return dir;
  }

  fs::path dir_;
  LoggedChild child_;
};

// The processes of the Wine prefix `prefix` (its server among them): those
// whose environment names it.
std::vector<std::uint32_t> wine_processes(const fs::path& prefix) {
  const std::string wanted = "WINEPREFIX=" + kiv::platform::path_to_utf8(prefix);
  std::vector<std::uint32_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = kiv::platform::path_to_utf8(entry.path().filename());
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(in, variable, '\0')) {
      if (variable == wanted) {
        pids.push_back(static_cast<std::uint32_t>(std::stoul(name)));
        break;
      }
    }
  }
  return pids;
}

// Wine's server among `pids`, if it is there.
std::vector<std::uint32_t> wine_server_among(const std::vector<std::uint32_t>& pids) {
  for (const auto pid : pids) {
    std::ifstream in(fs::path("/proc") / kiv::platform::path_from_utf8(std::to_string(pid)) /
                     "comm");
    std::string name;
    if (std::getline(in, name) && name.starts_with("wineserver")) return {pid};
  }
  return {};
}

// The CPU-seconds that the process `pid` has used so far, its threads that
// have ended with it (its user and system time in /proc/<pid>/stat: Wine's
// services start and end threads of their own, whose time a sum over the
// threads still there would lose).
std::optional<double> whole_process_cpu_seconds(std::uint32_t pid) {
  std::ifstream in(fs::path("/proc") / kiv::platform::path_from_utf8(std::to_string(pid)) / "stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  for (int k = 3; k < 14; ++k) fields >> field;
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  constexpr double kTicksPerSecond = 100;  // /proc's USER_HZ, the same on every Linux
  return static_cast<double>(user + system) / kTicksPerSecond;
}

// What the processes of `pids` used of the CPU while the window passed, by
// `seconds_of`; one that ended meanwhile counts with nothing.
template <class SecondsOf>
double cpu_seconds_used(const std::vector<std::uint32_t>& pids,
                        const std::vector<std::optional<double>>& before, SecondsOf seconds_of) {
  double total = 0;
  for (std::size_t k = 0; k < pids.size(); ++k) {
    const auto after = seconds_of(pids[k]);
    if (before[k] && after) total += *after - *before[k];
  }
  return total;
}

// The CPU-seconds per hour of the prefix's processes (all of them, Wine's
// server alone, and the one process `own`) while `window` passes. The
// prefix's processes are counted whole, in /proc's ticks; `own`, whose
// threads stay, to the nanosecond.
struct PrefixIdle {
  std::size_t processes = 0;
  double all = 0;
  double server = 0;
  double own = 0;
};

PrefixIdle prefix_idle_during(const WineSetUp& wine, std::uint32_t own,
                              std::chrono::seconds window) {
  const auto pids = wine_processes(wine.prefix);
  const auto server = wine_server_among(pids);
  const auto read = [](const std::vector<std::uint32_t>& some, auto seconds_of) {
    std::vector<std::optional<double>> seconds;
    for (const auto pid : some) seconds.push_back(seconds_of(pid));
    return seconds;
  };
  const auto whole = [](std::uint32_t pid) { return whole_process_cpu_seconds(pid); };
  const auto precise = [](std::uint32_t pid) { return process_cpu_seconds(pid); };
  const auto all_before = read(pids, whole);
  const auto server_before = read(server, whole);
  const auto own_before = read({own}, precise);
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  const double hours = std::chrono::duration<double>(Clock::now() - start).count() / 3600;
  return {pids.size(), cpu_seconds_used(pids, all_before, whole) / hours,
          cpu_seconds_used(server, server_before, whole) / hours,
          cpu_seconds_used({own}, own_before, precise) / hours};
}

// Milliseconds from the connect of each of `count` senders, one after the
// other, to the listener's answer (read to the close); empty when one
// failed.
std::vector<double> connect_to_answer_ms(const std::string& address, int count) {
  std::vector<double> times;
  for (int k = 0; k < count; ++k) {
    const auto start = Clock::now();
    if (!send_frame(address, "answer-" + std::to_string(k))) return {};
    times.push_back(ms_between(start, Clock::now()));
  }
  return times;
}

// The Windows listener under Wine: the idle CPU of the whole prefix (all of
// its processes) per hour beside the Linux listener's in the same window,
// and the time from connect to answer against the Linux listener's. What
// Wine itself costs is measured in the same prefix: first its processes
// while only anchor_win_sleeper runs there (a Windows program that blocks
// on a change notification), over the same window; then, after the
// listener's window, anchor_win_frame_server (a minimal Windows frame
// server) answered the same way.
void BM_WineListener(benchmark::State& state) {
  const auto window = std::chrono::seconds(state.range(0));
  const auto wine = wine_set_up();
  if (!wine) {
    state.SkipWithError("no Windows build and Wine beside this build");
    return;
  }
  BenchHome home("wine");
  const auto linux_listener = start_listener(state, home.root(), "linux-listener");
  if (!linux_listener) return;
  // Wine alone: its server and services, and a program that only sleeps.
  auto sleeper = WineAnchor::start(*wine, home.root(), "anchor_win_sleeper");
  std::optional<PrefixIdle> wine_alone;
  if (sleeper) {
    std::this_thread::sleep_for(kWineSettles);
    wine_alone = prefix_idle_during(*wine, sleeper->pid(), window);
  }
  const std::string id = "wine-listener";
  const fs::path wine_home = home.root() / "wine-home";
  const fs::path perch = kiv::perch_in(wine_home / kiv::kMurleryName, id);
  LoggedChild windows(home.root(), id,
                      wine_murl(*wine, wine_home,
                                {"poll", id, "msg", "--force", "--live", "--exit-after",
                                 std::to_string(kListenerExitAfterSecs)}),
                      [ready = kiv::ready_in(perch)] { kiv::remove_file_quietly(ready); });
  const fs::path idle_ready = kiv::idle_ready_in(perch);
  const auto give_up = Clock::now() + 60s;
  while (!kiv::entry_exists(idle_ready) && Clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  // Its address, as `murl list --json` under Wine gives it.
  auto list = wine_murl(*wine, wine_home, {"list", "--json"});
  const fs::path listing = home.root() / "list.json";
  list.stdout_path = listing;
  std::optional<std::string> address;
  if (run_ms(list)) {
    const auto perches = nlohmann::json::parse(std::ifstream(listing), nullptr, false);
    for (const auto& p : perches.is_array() ? perches : nlohmann::json::array()) {
      if (p.value("id", "") == id && p["endpoint"].is_string()) {
        address = p["endpoint"].get<std::string>();
      }
    }
  }
  if (!address) {
    state.SkipWithError("the Windows listener did not start");
    return;
  }
  sleeper.reset();
  std::this_thread::sleep_for(kWineSettles);
  for (auto _ : state) {
    const auto linux_before = process_cpu_seconds(linux_listener->pid);
    // The listener's own process (the loader becomes it), apart from Wine's
    // server and services.
    const PrefixIdle idle = prefix_idle_during(*wine, windows.pid(), window);
    const auto linux_after = process_cpu_seconds(linux_listener->pid);
    if (!linux_before || !linux_after) {
      state.SkipWithError("cannot read a process's CPU time");
      return;
    }
    state.counters["prefix_processes"] = static_cast<double>(idle.processes);
    state.counters["wine_idle_cpu_s_per_hour"] = idle.all;
    state.counters["wine_server_cpu_s_per_hour"] = idle.server;
    state.counters["wine_listener_cpu_s_per_hour"] = idle.own;
    if (wine_alone) {
      state.counters["wine_alone_prefix_processes"] = static_cast<double>(wine_alone->processes);
      state.counters["wine_alone_idle_cpu_s_per_hour"] = wine_alone->all;
      state.counters["wine_alone_server_cpu_s_per_hour"] = wine_alone->server;
      state.counters["wine_sleeper_cpu_s_per_hour"] = wine_alone->own;
    }
    state.counters["linux_idle_cpu_s_per_hour"] =
        (*linux_after - *linux_before) / std::chrono::duration<double>(window).count() * 3600;
    const auto a = connect_to_answer_ms(*address, 200);
    const auto b = connect_to_answer_ms(linux_listener->address, 200);
    if (a.empty() || b.empty()) {
      state.SkipWithError("a message was not answered");
      return;
    }
    state.counters["wine_answer_p50_ms"] = percentile(a, 0.5);
    state.counters["linux_answer_p50_ms"] = percentile(b, 0.5);
    state.counters["answer_ratio"] = percentile(a, 0.5) / percentile(b, 0.5);
    // The frame server runs only now: its poll wakes ten times a second.
    const auto frame_server = WineAnchor::start(*wine, home.root(), "anchor_win_frame_server");
    const auto anchor_address = frame_server ? frame_server->address() : std::nullopt;
    if (anchor_address) {
      const auto c = connect_to_answer_ms(*anchor_address, 200);
      if (!c.empty()) {
        state.counters["wine_anchor_answer_p50_ms"] = percentile(c, 0.5);
        state.counters["wine_answer_to_anchor"] = percentile(a, 0.5) / percentile(c, 0.5);
        state.counters["wine_anchor_to_linux"] = percentile(c, 0.5) / percentile(b, 0.5);
      }
    }
  }
}

BENCHMARK(BM_IdleListener)->Arg(120)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Intake)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_History)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AlarmTool)->Arg(40000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AlarmDelay)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LateAlarm)->Arg(500)->Arg(5000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SilentPeers)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TricklingPeers)->Arg(0)->Arg(12)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DescriptorLimit)->Args({500, 500})->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SendProcess)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WineListener)->Arg(120)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--frame-server") return frame_server(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
