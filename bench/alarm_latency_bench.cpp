// How late an alarm reaches the spool after its due second begins.
//
// A listener runs on a thread in a temporary home; alarms are written for
// the coming seconds, a few per second, while the bench watches the spool.
// Reported: median and p99 of the delay between the start of an alarm's
// due second and the moment its message is seen in the spool.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "common/murlery.h"
#include "common/spool.h"
#include "murl/alarm_firing.h"
#include "murl/new_alarm.h"
#include "murl/poll.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/process.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void BM_AlarmDelay(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int per_second = 3;
  const fs::path root =
      fs::temp_directory_path() /
      kiv::platform::path_from_utf8("kiv-bench-" + std::to_string(kiv::platform::current_pid()));
  kiv::platform::set_env("KIV_HOME", (root / "home").string());
  const std::string id = "bench-listener";
  std::vector<double> delays_ms;
  for (auto _ : state) {
    std::thread listener([&] {
      (void)kiv::run_listener(id, "msg", true, true, false, 500, std::nullopt, std::nullopt, false);
    });
    std::this_thread::sleep_for(1s);
    kiv::remove_idle_ready(id);  // keep fired alarms in the spool where they can be seen
    // Alarms for the coming seconds, due from two seconds on.
    std::map<std::string, std::int64_t> due;
    const std::int64_t first = kiv::now_secs() + 2;
    for (int s = 0; s < seconds; ++s) {
      for (int k = 0; k < per_second; ++k) {
        const std::string message = "bench-" + std::to_string(s) + "-" + std::to_string(k);
        kiv::create_alarm(id, first + s, message);
        due[message] = first + s;
      }
    }
    std::map<std::string, SysClock::time_point> seen;
    const auto give_up = SysClock::now() + std::chrono::seconds(seconds + 10);
    while (seen.size() < due.size() && SysClock::now() < give_up) {
      if (auto rows = kiv::peek_undelivered(id, kiv::murlery_dir())) {
        const auto now = SysClock::now();
        for (const auto& row : *rows) {
          const auto colon = row.body.rfind("): ");
          if (colon == std::string::npos) continue;
          seen.try_emplace(row.body.substr(colon + 3), now);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    fs::remove(kiv::ready_path(id));
    listener.join();
    for (const auto& [message, when] : seen) {
      const auto due_start = SysClock::time_point(std::chrono::seconds(due[message]));
      delays_ms.push_back(std::chrono::duration<double, std::milli>(when - due_start).count());
    }
    state.counters["alarms"] = static_cast<double>(due.size());
    state.counters["seen"] = static_cast<double>(seen.size());
  }
  if (!delays_ms.empty()) {
    state.counters["median_ms"] = percentile(delays_ms, 0.5);
    state.counters["p99_ms"] = percentile(delays_ms, 0.99);
    state.counters["max_ms"] = percentile(delays_ms, 1.0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

BENCHMARK(BM_AlarmDelay)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
