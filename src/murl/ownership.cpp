#include "murl/ownership.h"

#include <fmt/format.h>

#include <thread>

#include "base/error.h"
#include "common/env_text.h"
#include "common/exit_codes.h"
#include "common/info_record.h"
#include "common/murlery.h"
#include "common/perch_owner.h"
#include "common/process_tree.h"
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
// A start that finds the lock held by a process that no longer runs waits
// this long for the system to let the lock go: Windows releases the lock of
// a killed process when it gets round to it, not at its death.
constexpr auto kGoneHolderLockWait = std::chrono::seconds(5);

constexpr const char* kLockFailed = "Failed to lock perch";

// The pid to name in a refusal: the lock file's, else the record's.
std::uint32_t holder_pid(const ListenerRun& run) {
  if (const auto pid = owner_lock_pid(run.paths.perch)) return *pid;
  if (const auto pid = read_perch_pid(run.paths.perch)) return *pid;
  return 0;
}

// The lock file names a process that is not running: what a restart right
// after a kill finds while the system has not yet released the lock.
bool holder_is_gone(const ListenerRun& run) {
  const auto pid = owner_lock_pid(run.paths.perch);
  return pid && *pid != run.pid && !is_process_alive(*pid);
}

std::string pid_text(const std::optional<std::uint32_t>& pid) {
  return pid ? std::to_string(*pid) : std::string("unknown");
}

// Whether `request` comes from a start later than this run's: only such a
// request makes an owner give way. One without an order (an older version's)
// counts as later, as it always did.
bool newer_than_run(const ListenerRun& run, const TakeoverRequest& request) {
  if (run.ownership.takeover_token && request.token == *run.ownership.takeover_token) return false;
  return !request.order || *request.order > run.ownership.start_order;
}

void adopt_lock(ListenerRun& run, platform::OwnerLock lock) {
  run.ownership.lock.emplace(std::move(lock));
  // A request still standing was meant for an earlier owner, or is this
  // run's own, now granted; one of a later start stays for the first pass
  // to obey.
  const auto standing = read_takeover_request(run.paths.takeover_file);
  if (!standing || !newer_than_run(run, *standing)) clear_takeover_request(run.paths.perch);
  run.ownership.takeover_token.reset();
}

// A later start than this one wants the perch (its request stands, or it owns
// the perch already): the pid to name, when this one is to give way before
// it has touched anything.
std::optional<std::string> later_start(const ListenerRun& run,
                                       const std::optional<TakeoverRequest>& standing) {
  if (standing && standing->order && newer_than_run(run, *standing)) {
    return standing->pid ? fmt::format(" (pid {})", *standing->pid) : std::string();
  }
  const auto owner_order = owner_lock_order(run.paths.perch);
  if (owner_order && *owner_order > run.ownership.start_order) {
    return fmt::format(" (pid {})", pid_text(owner_lock_pid(run.paths.perch)));
  }
  return std::nullopt;
}

// Asks the owner to give way and waits for its lock. An owner that does not
// give way in time (an older version, a hung process) is left running; a
// later forced start overtakes this one, which then ends.
Step take_over(ListenerRun& run) {
  run.ownership.takeover_token = new_takeover_token(run.pid, run.ownership.start_order);
  const auto deadline = Clock::now() + kTakeoverWait;
  for (;;) {
    // Written again whenever it is gone (a new owner clears old requests),
    // but never over a later start's request.
    const auto standing = read_takeover_request(run.paths.takeover_file);
    if (const auto by = later_start(run, standing)) {
      note(kMarkStop,
           fmt::format("TAKEN_OVER:{} by a later forced start{}", run.options.murl_id, *by));
      return ListenerEnding::exit_with(kExitOk);
    }
    if (!standing || standing->token != *run.ownership.takeover_token) {
      (void)write_takeover_request(run.paths.perch, *run.ownership.takeover_token);
    }
    auto lock = take_perch_ownership(run.paths.perch, run.pid, std::chrono::milliseconds(0),
                                     run.ownership.start_order);
    if (!lock) fail_fatal(kLockFailed, lock.error());
    if (*lock) {
      adopt_lock(run, std::move(**lock));
      // A later start may have asked while this one took the lock.
      if (const auto by = later_start(run, read_takeover_request(run.paths.takeover_file))) {
        note(kMarkStop,
             fmt::format("TAKEN_OVER:{} by a later forced start{}", run.options.murl_id, *by));
        return ListenerEnding::exit_with(kExitOk);
      }
      return std::nullopt;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kTakeoverStep);
  }
  warn(fmt::format("TAKEOVER:{} another listener is still running (pid {}); starting anyway",
                   run.options.murl_id, pid_text(owner_lock_pid(run.paths.perch))));
  return std::nullopt;
}

}  // namespace

Step take_ownership(ListenerRun& run) {
  if (const auto ec = platform::create_private_dirs(run.paths.perch)) {
    fail_fatal("Failed to create perch directory", ec);
  }
  require_private_dir(run.paths.perch);
  // A successor's trampoline gives the lock up just before it starts it.
  const bool successor = text_env("MURL_HANDOFF_CHILD").has_value();
  run.ownership.start_order = run.options.start_order.value_or(start_order_now());
  auto lock = take_perch_ownership(run.paths.perch, run.pid,
                                   successor ? kSuccessorLockWait : kStartLockWait,
                                   run.ownership.start_order);
  if (!lock) fail_fatal(kLockFailed, lock.error());
  if (!*lock && holder_is_gone(run)) {
    lock = take_perch_ownership(run.paths.perch, run.pid, kGoneHolderLockWait,
                                run.ownership.start_order);
    if (!lock) fail_fatal(kLockFailed, lock.error());
  }
  if (*lock) {
    adopt_lock(run, std::move(**lock));
    return std::nullopt;
  }
  if (!run.options.force) {
    warn(duplicate_text(run.options.murl_id, holder_pid(run)));
    return ListenerEnding::exit_with(kExitFailure);
  }
  return take_over(run);
}

Step check_takeover(ListenerRun& run, bool look_at_request) {
  // A forced start that ran beside an owner that did not give way takes the
  // lock once that owner has let it go, so that a later plain start is
  // refused rather than run beside this one.
  if (!run.ownership.lock) {
    auto lock = take_perch_ownership(run.paths.perch, run.pid, std::chrono::milliseconds(0),
                                     run.ownership.start_order);
    if (lock && *lock) adopt_lock(run, std::move(**lock));
  }
  if (!look_at_request) return std::nullopt;
  const auto request = read_takeover_request(run.paths.takeover_file);
  // A request of a start earlier than this run's own is stale: the newest
  // start wins.
  if (!request || !newer_than_run(run, *request)) return std::nullopt;
  const std::string by = request->pid ? fmt::format(" (pid {})", *request->pid) : std::string();
  note(kMarkStop, fmt::format("TAKEN_OVER:{} by a forced start{}", run.options.murl_id, by));
  // The endpoint's withdrawal moves what is queued on it into the spool.
  withdraw_run_endpoint(run);
  return ListenerEnding::exit_with(kExitOk);
}

}  // namespace kiv
