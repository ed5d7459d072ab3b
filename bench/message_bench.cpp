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

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_children.h"
#include "common/delivery.h"
#include "murl/new_alarm.h"

namespace {
using namespace bench;

// Connects to the listener's endpoint, writes one frame and closes, as a
// sender does; returns when the frame was handed to the connection.
std::optional<Clock::time_point> send_and_close(const std::string& id, const std::string& body) {
  const auto address = registered_address(id);
  if (!address) return std::nullopt;
  return send_frame(*address, body);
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
  const auto address = listener.address();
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

// How long a sender waits: the delivery call alone, and the murl send
// program as a user runs it (start, look-up, connect, frame, answer, exit),
// each to an idle listener that prints every message.
void BM_SendCall(benchmark::State& state) {
  const int count = 200;
  const int program_runs = 40;
  BenchHome home("send-call");
  Listener listener(home.root(), "bench-listener", 500);
  if (!listener.listening()) {
    state.SkipWithError("the listener did not start");
    return;
  }
  auto send_program = built_program("murl", {"send", listener.id(), "prog"});
  send_program.extra_env = {{"KIV_HOME", (home.root() / "home").string()}};
  std::vector<double> call_ms;
  std::vector<double> program_ms;
  int spooled = 0;
  for (auto _ : state) {
    for (int k = 0; k < count; ++k) {
      const auto began = Clock::now();
      const auto outcome =
          kiv::try_deliver_message(listener.id(), "bench", "call-" + std::to_string(k));
      call_ms.push_back(ms_between(began, Clock::now()));
      if (!outcome || *outcome != kiv::DeliveryOutcome::direct) ++spooled;
    }
    for (int k = 0; k < program_runs; ++k) {
      const auto began = Clock::now();
      auto child = kiv::platform::ChildProcess::start(send_program);
      if (!child || child->wait_for(60s) != 0) ++spooled;
      program_ms.push_back(ms_between(began, Clock::now()));
    }
  }
  state.counters["call_median_ms"] = percentile(call_ms, 0.5);
  state.counters["call_p99_ms"] = percentile(call_ms, 0.99);
  state.counters["program_median_ms"] = percentile(program_ms, 0.5);
  state.counters["program_p99_ms"] = percentile(program_ms, 0.99);
  state.counters["not_direct"] = spooled;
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
  const auto address = listener.address();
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
BENCHMARK(BM_SendCall)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SilentPeerAlarmDelay)->Arg(0)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
