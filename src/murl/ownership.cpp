#include "murl/ownership.h"

#include <fmt/format.h>

#include <thread>

#include "base/error.h"
#include "common/env_text.h"
#include "common/exit_codes.h"
#include "common/info_record.h"
#include "common/perch_owner.h"
#include "murl/announce.h"
#include "murl/console.h"
#include "murl/intake.h"
#include "murl/listener_run.h"
#include "platform/fs.h"

namespace kiv {
namespace {
using Clock = std::chrono::steady_clock;

// A start that finds the lock held looks again for this long: a look at the
// lock by another program holds it only for a moment.
constexpr auto kStartLockWait = std::chrono::milliseconds(250);
// A successor waits this long for its trampoline to give the lock up.
constexpr auto kSuccessorLockWait = std::chrono::seconds(5);
// A forced start waits this long for the owner to give way. The owner looks
// for the request once a pass.
constexpr auto kTakeoverWait = std::chrono::seconds(5);
constexpr auto kTakeoverStep = std::chrono::milliseconds(20);

constexpr const char* kLockFailed = "Failed to lock perch";

// The pid to name in a refusal: the lock file's, else the record's.
std::uint32_t holder_pid(const ListenerRun& run) {
  if (const auto pid = owner_lock_pid(run.perch)) return *pid;
  if (const auto pid = read_perch_pid(run.perch)) return *pid;
  return 0;
}

std::string pid_text(const std::optional<std::uint32_t>& pid) {
  return pid ? std::to_string(*pid) : std::string("unknown");
}

void adopt_lock(ListenerRun& run, platform::OwnerLock lock) {
  run.owner_lock.emplace(std::move(lock));
  // A request still standing was meant for an earlier owner, or is this
  // run's own, now granted.
  clear_takeover_request(run.perch);
  run.takeover_token.reset();
}

// Asks the owner to give way and waits for its lock. An owner that does not
// give way in time (an older version, a hung process) is left running.
void take_over(ListenerRun& run) {
  run.takeover_token = new_takeover_token(run.pid);
  const auto deadline = Clock::now() + kTakeoverWait;
  for (;;) {
    // Written again whenever it is gone: a new owner clears old requests.
    const auto standing = read_takeover_request(run.takeover_file);
    if (!standing || standing->token != *run.takeover_token) {
      (void)write_takeover_request(run.perch, *run.takeover_token);
    }
    auto lock = take_perch_ownership(run.perch, run.pid, std::chrono::milliseconds(0));
    if (!lock) fail_fatal(kLockFailed, lock.error());
    if (*lock) {
      adopt_lock(run, std::move(**lock));
      return;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kTakeoverStep);
  }
  warn(fmt::format("TAKEOVER:{} another listener is still running (pid {}); starting anyway",
                   run.options.murl_id, pid_text(owner_lock_pid(run.perch))));
}

}  // namespace

Step take_ownership(ListenerRun& run) {
  if (const auto ec = platform::create_private_dirs(run.perch)) {
    fail_fatal("Failed to create perch directory", ec);
  }
  // A successor's trampoline gives the lock up just before it starts it.
  const bool successor = text_env("MURL_HANDOFF_CHILD").has_value();
  auto lock =
      take_perch_ownership(run.perch, run.pid, successor ? kSuccessorLockWait : kStartLockWait);
  if (!lock) fail_fatal(kLockFailed, lock.error());
  if (*lock) {
    adopt_lock(run, std::move(**lock));
    return std::nullopt;
  }
  if (!run.options.force) {
    warn(duplicate_text(run.options.murl_id, holder_pid(run)));
    return ListenerEnding::exit_with(kExitFailure);
  }
  take_over(run);
  return std::nullopt;
}

Step check_takeover(ListenerRun& run) {
  const auto request = read_takeover_request(run.takeover_file);
  if (!request) return std::nullopt;
  if (run.takeover_token && request->token == *run.takeover_token) return std::nullopt;
  const std::string by = request->pid ? fmt::format(" (pid {})", *request->pid) : std::string();
  note(kMarkStop, fmt::format("TAKEN_OVER:{} by a forced start{}", run.options.murl_id, by));
  // The endpoint's withdrawal moves what is queued on it into the spool.
  withdraw_run_endpoint(run);
  return ListenerEnding::exit_with(kExitOk);
}

}  // namespace kiv
