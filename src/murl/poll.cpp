#include "murl/poll.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "common/clock.h"
#include "common/diagnostics.h"
#include "common/exit_codes.h"
#include "common/murlery.h"
#include "common/perch_owner.h"
#include "murl/alarm_firing.h"
#include "murl/announce.h"
#include "murl/console.h"
#include "murl/drops.h"
#include "murl/handoff.h"
#include "murl/intake.h"
#include "murl/listener_run.h"
#include "murl/new_alarm.h"
#include "murl/own_files.h"
#include "murl/ownership.h"
#include "murl/pass_wait.h"
#include "murl/stale_temps.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/process.h"

namespace kiv {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string describe_stamp(const std::optional<platform::FileStamp>& stamp) {
  if (!stamp) return "none";
  return fmt::format("{{ino={} size={} mtime_ns={}}}", stamp->inode, stamp->size, stamp->mtime_ns);
}

// now + secs, or none when the clock cannot hold it (a huge exit-after
// means no pulse deadline at all).
std::optional<Clock::time_point> deadline_after_secs(std::uint64_t secs) {
  const Clock::time_point now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (secs >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

void reset_perch_for_start(const ListenerRun& run) {
  const fs::path inbox = inbox_in(run.paths.perch);
  if (const auto ec = platform::create_private_dirs(inbox)) {
    fail_fatal("Failed to create perch/inbox", ec);
  }
  require_private_dir(inbox);
  remove_file_quietly(run.paths.ready);
  delete_inbox_messages(inbox);
  const OwnFileWritten ready = write_own_file(run.paths.ready, "");
  if (ready.replaced_link) warn(*ready.replaced_link);
  if (ready.error) fail_fatal("Failed to create ready file", ready.error);
  note(kMarkOk, fmt::format("READY:{} ({})", run.options.murl_id, kVersionText));
}

void start_up_alarm_scan(ListenerRun& run) {
  reload_alarm_cache(run.alarms, run.paths.pulse_file);
  if (fire_due_alarms(run.alarms, run.options.murl_id, run.paths.pulse_file, &run.intake.spool) >
      0) {
    start_spool_deadline_if_busy(run);
  }
}

Step start_up(ListenerRun& run) {
  // 1. Paths, none of them a link that someone planted.
  resolve_run_paths(run);
  replace_planted_links(run.paths);
  run.pid = platform::current_pid();
  // 2. Refuse a perch that another listener owns: a live one that the perch
  // record names (listeners of older versions hold no lock), or one that
  // holds the perch's lock.
  if (const auto owner = live_owner(run.paths.perch, run.paths.ready, run.pid, run.options.force)) {
    warn(duplicate_text(run.options.murl_id, *owner));
    return ListenerEnding::exit_with(kExitFailure);
  }
  if (auto ending = take_ownership(run)) return ending;
  // 3. Perch reset, and what crashed writers of this id left behind.
  if (!entry_exists(run.paths.ready) || run.options.force) reset_perch_for_start(run);
  // 14. Drop files are looked for in the working directory of the start;
  // known before the watches start, which watch their folder too.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) {
    run.drops.files = drop_files_of(cwd, run.options.murl_id);
    run.drops.root = std::move(cwd);
  }
  run.drops.seen.clear();
  // The watches start before anything of the perch, the spool or the pulse
  // file is looked at: whatever changes from here on ends the first wait.
  look_at_watches(run);
  (void)remove_stale_temporaries(run.paths.pulse_file, run.paths.info);
  // 4.-6. Session id, state and info.json.
  const Announcement announcement{
      run.options.murl_id, run.options.mode, run.pid, choose_session_id(run.options.session_id),
      choose_state(run.options.psyche, run.options.live, run.paths.info)};
  write_perch_record(run.paths.info, announcement);
  // 7. The interrupt hook; without a free slot the listener runs without it.
  run.console.interrupt = platform::InterruptSlot::acquire();
  // 8. The status file; a failed write is tried again at later passes.
  if (!write_status_file(run.paths.perch, announcement)) run.markers.status_owed = announcement;
  // 9.-11. Deliver what is queued, bind the endpoint, mark the agent idle.
  if (auto ending = drain_at_start_up(run)) return ending;
  if (auto ending = bind_at_start_up(run)) return ending;
  touch_idle_ready(run);
  // 12. Deadlines.
  if (run.options.exit_after_secs)
    run.pulse_deadline = deadline_after_secs(*run.options.exit_after_secs);
  run.intake.spool_deadline.reset();
  // 13. Alarms already due.
  start_up_alarm_scan(run);
  return std::nullopt;
}

void watch_pulse_file(ListenerRun& run) {
  const auto current = platform::file_stamp(run.paths.pulse_file);
  if (current == run.alarms.stamp) return;
  if (trace_enabled()) {
    trace("[POLL-DEBUG] mtime changed: {} -> {}", describe_stamp(run.alarms.stamp),
          describe_stamp(current));
  }
  const std::size_t loaded = reload_alarm_cache(run.alarms, run.paths.pulse_file);
  trace("[POLL-DEBUG] loaded {} entries from pulse file", loaded);
  // The stamp stays the one taken before the content was read, so a writer
  // that replaced the file meanwhile is seen at the next pass.
  if (!run.alarms.stamp) run.alarms.stamp = current;
}

Step check_endings(ListenerRun& run) {
  // 3. The pulse deadline.
  if (run.pulse_deadline && Clock::now() >= *run.pulse_deadline) {
    const std::string stamp = local_time_stamp();
    remove_idle_ready(run);
    close_run_endpoint(run);
    print_output(fmt::format("PULSE_TRIGGER ({})\n", stamp));
    return ListenerEnding::exit_with(kExitOk);
  }
  // 4. The spool deadline.
  if (auto ending = check_spool_deadline(run)) return ending;
  // 5. Ctrl-C.
  if (run.console.interrupt && run.console.interrupt->interrupted()) {
    remove_file_quietly(run.paths.ready);
    return terminate_run(run);
  }
  // The markers of the perch, when news of the perch came.
  const bool look = std::exchange(run.watch.owed.perch, false);
  // 6. The ready marker.
  if (look && !entry_exists(run.paths.ready)) return terminate_run(run);
  // 7. A stop request.
  if (look && entry_exists(run.paths.stop_file)) {
    remove_file_quietly(run.paths.stop_file);
    remove_file_quietly(run.paths.ready);
    return terminate_run(run);
  }
  // A forced start asks this listener to give way.
  if (auto ending = check_takeover(run, look)) return ending;
  return std::nullopt;
}

WaitOutcome wait_for_next_pass(ListenerRun& run) {
  const auto next_due = next_alarm_epoch(run.alarms.entries);
  // A due alarm, the next batch of a backlog, or news that this pass has not
  // seen comes right after a wait that only serves what is already waiting,
  // not after a whole poll interval.
  const bool go_on_now =
      news_before_wait(run) || alarm_due_now(run.alarms) || spool_has_more_for_idle_agent(run);
  // Otherwise the wait lasts until something happens: a connection, a
  // change in a watched folder, the interrupt, or the next time-bound step.
  const auto deadline = pass_deadline(run, go_on_now);
  set_alarm_timer(run);
  if (trace_enabled()) {
    trace("[POLL-DEBUG] deadline: next_epoch={}, now={}",
          next_due ? std::to_string(*next_due) : std::string("none"),
          Clock::now().time_since_epoch().count());
  }
  // The endpoint's wait ends early when a message arrives, and hands it on.
  return wait_and_receive(run, deadline);
}

}  // namespace

void resolve_run_paths(ListenerRun& run) {
  run.paths.murlery = murlery_dir();
  run.intake.spool = KeptSpool(run.options.murl_id, run.paths.murlery);
  run.paths.perch = perch_dir(run.options.murl_id);
  run.paths.ready = ready_path(run.options.murl_id);
  run.paths.info = info_path(run.options.murl_id);
  run.paths.pulse_file = pulse_file_path(run.options.murl_id);
  run.paths.idle_ready = idle_ready_in(run.paths.perch);
  run.paths.idle_ready_kept = idle_ready_kept_in(run.paths.perch);
  run.paths.stop_file = stop_in(run.paths.perch);
  run.paths.takeover_file = takeover_request_in(run.paths.perch);
}

std::chrono::steady_clock::time_point listener_deadline(std::uint64_t poll_ms,
                                                        std::optional<std::int64_t> next_due) {
  const Clock::time_point now = Clock::now();
  const auto poll = std::chrono::milliseconds(std::min(poll_ms, kMaxPollMs));
  const Clock::time_point poll_bound = now + poll;
  if (!next_due) return poll_bound;
  const auto sys_now = std::chrono::system_clock::now();
  const std::int64_t now_secs =
      std::chrono::floor<std::chrono::seconds>(sys_now.time_since_epoch()).count();
  if (*next_due <= now_secs) return now;
  // Compare whole seconds first, so that a far epoch never reaches a
  // conversion that could overflow.
  const std::int64_t poll_secs = static_cast<std::int64_t>(poll.count() / 1000) + 1;
  if (*next_due - now_secs > poll_secs) return poll_bound;
  const auto due_start = std::chrono::system_clock::time_point(std::chrono::seconds(*next_due));
  const auto left = std::chrono::duration_cast<Clock::duration>(due_start - sys_now);
  return std::min(poll_bound, now + std::max(left, Clock::duration::zero()));
}

bool stop_requested(std::string_view murl_id, const fs::path& murlery) {
  return entry_exists(stop_in(perch_in(murlery, murl_id)));
}

void clear_stop_request(std::string_view murl_id, const fs::path& murlery) {
  remove_file_quietly(stop_in(perch_in(murlery, murl_id)));
}

Step run_pass(ListenerRun& run) {
  // Markers whose writes failed are written again first.
  retry_failed_markers(run);
  // What the watches saw change is looked at again, and everything at the
  // safety pass (or at every pass while the watches cannot tell).
  LooksOwed& owed = run.watch.owed;
  // 1. New alarms.
  if (std::exchange(owed.pulse, false)) watch_pulse_file(run);
  // 2. Drop files.
  if (std::exchange(owed.drops, false)) {
    if (auto ending = handle_drops(run)) return ending;
  }
  // 3.-7. Endings.
  if (auto ending = check_endings(run)) return ending;
  // 8. A successor program.
  if (std::exchange(owed.unwatched, false)) {
    if (auto ending = hand_off_if_successor(run)) return ending;
  }
  // 9. Wait.
  const WaitOutcome waited = wait_for_next_pass(run);
  if (waited.ending) return waited.ending;
  // 10. Due alarms.
  if (auto ending = fire_alarms_after_wait(run)) return ending;
  // 11. Idle delivery.
  return deliver_when_idle(run, waited);
}

ListenerEnding run_listener(ListenerOptions options) {
  ListenerRun run;
  run.options = std::move(options);
  if (auto ending = start_up(run)) return *ending;
  for (;;) {
    if (auto ending = run_pass(run)) return *ending;
  }
}

ListenerEnding run_listener(std::string murl_id, std::string mode, bool force, bool live,
                            bool psyche, std::uint64_t poll_ms,
                            std::optional<std::string> session_id,
                            std::optional<std::uint64_t> exit_after_secs, bool single_delivery) {
  ListenerOptions options;
  options.murl_id = std::move(murl_id);
  options.mode = std::move(mode);
  options.force = force;
  options.live = live;
  options.psyche = psyche;
  options.poll_ms = poll_ms;
  options.session_id = std::move(session_id);
  options.exit_after_secs = exit_after_secs;
  options.single_delivery = single_delivery;
  return run_listener(std::move(options));
}

}  // namespace kiv
