/*
 * Runs the real listener on detached threads inside this process, against a throwaway home, and
 * judges an alarm by the traces it leaves on disk. Both checks prepare the environment, take a
 * fresh id, clear its state, then start the listener and create the alarm in the order under test,
 * poll for the firing and clean up. Listener threads outlive their check, so a mutex-guarded count
 * lets the caller wait for them before the process exits.
 */
#include "checks.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "common/clock.h"
#include "common/murlery.h"
#include "common/spool.h"
#include "murl/alarm_firing.h"
#include "murl/new_alarm.h"
#include "murl/poll.h"
#include "murl/timed_pulse.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kiv::checks {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The failure texts in checks.h name this limit as 5s, so the two must change together.
constexpr auto kWaitLimit = 5000ms;
constexpr auto kLookInterval = 200ms;

std::once_flag g_environment_once;

std::mutex g_threads_mutex;
std::condition_variable g_threads_done;
int g_running_threads = 0;

std::string nanos_text() { return std::to_string(unix_now_nanos().value_or(0)); }

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// The listener of one check, on a thread the check lets go of. The thread
// counts itself, so that the program can let every listener end before it
// exits.
bool start_listener_thread(const std::string& id) {
  {
    // Counted before the thread exists, so a wait that starts right after this function returns
    // cannot find zero while the listener has yet to run.
    std::lock_guard<std::mutex> lock(g_threads_mutex);
    ++g_running_threads;
  }
  try {
    // The id is captured by copy because the thread may outlive the caller's string.
    std::thread([id] {
      try {
        (void)run_listener(id, "msg", /*force=*/true, /*live=*/true, /*psyche=*/false, 500,
                           std::nullopt, 30, /*single_delivery=*/false);
      } catch (const std::exception& e) {
        // An exception leaving a thread function would end the whole process; caught here, it is
        // printed and the count below still drops.
        fmt::print(stderr, "listener {} failed: {}\n", id, e.what());
      }
      std::lock_guard<std::mutex> lock(g_threads_mutex);
      --g_running_threads;
      g_threads_done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(g_threads_mutex);
    // No thread started, so nothing else would take this count back and a later wait would run to
    // its limit.
    --g_running_threads;
    return false;
  }
  return true;
}

}  // namespace

void prepare_check_environment() {
  std::call_once(g_environment_once, [] {
    const fs::path root = fs::temp_directory_path() /
                          platform::path_from_utf8(fmt::format(
                              "kiv-18.7.1-test-{}-{}", platform::current_pid(), nanos_text()));
    const fs::path home = root / "kiv";
    (void)platform::create_private_dirs(root);
    (void)platform::create_private_dirs(home);
    platform::set_env("HOME", platform::path_to_utf8(root));
    platform::set_env("USERPROFILE", platform::path_to_utf8(root));
    platform::set_env("KIV_HOME", platform::path_to_utf8(home));
    platform::set_env("KIV_TRAMPOLINE_GUARD", "1");
  });
}

std::string check_id(std::string_view label) {
  return fmt::format("{}-{}-{}", label, platform::current_pid(), nanos_text());
}

void clear_check_state(std::string_view id) {
  std::error_code ec;
  fs::remove(pulse_file_path(id), ec);
  fs::remove_all(perch_dir(id), ec);
}

// The deadline is tested before each look, so a zero limit returns false without looking.
bool wait_for_fire(std::string_view id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const fs::path murlery = murlery_dir();
  const fs::path pulse_file = pulse_file_path(id);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (entry_exists(pulse_file)) {
      auto text = platform::read_file(pulse_file);
      // A missing or unreadable pulse file is no sign of firing; only an emptied list is, so "[]"
      // followed by a newline counts.
      if (trim(text ? *text : std::string()) == "[]") return true;
    }
    if (auto rows = peek_undelivered(id, murlery)) {
      for (const SpoolRow& row : *rows) {
        if (row.body.starts_with(kTimedPulseLabel)) return true;
      }
    }
    std::this_thread::sleep_for(kLookInterval);
  }
}

std::optional<std::string> startup_scan_check() {
  prepare_check_environment();
  const std::string id = check_id("startup-scan");
  clear_check_state(id);
  // Already five seconds overdue and written before the listener starts, so the listener meets it
  // at startup.
  create_alarm(id, now_secs() - 5, "startup-scan-fire-me");
  if (!start_listener_thread(id)) return std::string(kStartupFailure);
  const bool fired = wait_for_fire(id, kWaitLimit);
  clear_check_state(id);
  if (!fired) return std::string(kStartupFailure);
  return std::nullopt;
}

std::optional<std::string> mid_iteration_check() {
  prepare_check_environment();
  const std::string id = check_id("mid-iter");
  clear_check_state(id);
  if (!start_listener_thread(id)) return std::string(kMidIterationFailure);
  // Gives the listener time to get under way, so that the alarm arrives while it runs. Due about
  // two seconds after creation, it leaves roughly three of the five seconds for firing.
  std::this_thread::sleep_for(2s);
  create_alarm(id, now_secs() + 2, "mid-iter-fire-me");
  remove_idle_ready(id);
  const bool fired = wait_for_fire(id, kWaitLimit);
  clear_check_state(id);
  if (!fired) return std::string(kMidIterationFailure);
  return std::nullopt;
}

int running_listener_threads() {
  std::lock_guard<std::mutex> lock(g_threads_mutex);
  return g_running_threads;
}

bool wait_for_listener_threads(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(g_threads_mutex);
  // The wait releases the mutex, which ending threads need to lower the count; with none running
  // it returns true at once.
  return g_threads_done.wait_for(lock, limit, [] { return g_running_threads == 0; });
}

}  // namespace kiv::checks
