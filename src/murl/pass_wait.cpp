#include "murl/pass_wait.h"

#include <algorithm>

#include "common/murlery.h"
#include "murl/listener_run.h"
#include "murl/new_alarm.h"

namespace kiv {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using Folder = platform::DirectoryWatch::Folder;

// The folder itself once it is there, else its parent, which tells when it
// comes: only by its entries, since the listener's own output may well be
// written to a file there.
Folder watchable(const fs::path& dir, bool contents) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {dir, contents};
  return {dir.parent_path(), false};
}

// The perch with everything written there (the markers, the spool's log),
// the pulse folder likewise (a pulse file may be written in place), and
// the drop folder only for the drop files that come and go.
std::vector<Folder> watch_targets(const ListenerRun& run) {
  std::vector<Folder> folders{{run.paths.perch, true},
                              watchable(run.paths.pulse_file.parent_path(), true)};
  if (run.drops.root && !run.drops.files.empty()) {
    folders.push_back(watchable(run.drops.files.front().path.parent_path(), false));
  }
  return folders;
}

// Something that every pass tries again until it works: while it is owed
// the passes come as often as they did before there were watches.
bool retry_owed(const ListenerRun& run) {
  return run.markers.idle_ready_owed || run.markers.status_owed || !run.intake.held.empty() ||
         !run.intake.printed_unmarked.empty() || !run.alarms.failing.empty() ||
         !run.alarms.fired_unsaved.empty() || run.alarms.lock_busy_since || !run.ownership.lock;
}

}  // namespace

void look_at_watches(ListenerRun& run) {
  RunWatch& watch = run.watch;
  (void)watch.alarm_timer.rang();  // set again by the next pass
  const Clock::time_point now = Clock::now();
  std::vector<Folder> targets = watch_targets(run);
  const bool renew = !watch.dirs.watching() || targets != watch.watched || !watch.renew_at ||
                     now >= *watch.renew_at;
  if (!renew) {
    (void)watch.dirs.changed_since_last_look();
    // News of a folder gone is taken only now: it is made anew right away.
    if (watch.dirs.watching()) return;
  }
  watch.dirs = platform::DirectoryWatch::start(targets);
  watch.watched = std::move(targets);
  watch.renew_at = now + kSafetyPassEvery;
}

Clock::time_point pass_deadline(const ListenerRun& run, bool go_on_now) {
  if (go_on_now) return Clock::now();
  auto bound = std::chrono::milliseconds(std::min<std::uint64_t>(
      run.options.poll_ms, static_cast<std::uint64_t>(kSafetyPassEvery.count())));
  if (!run.watch.dirs.watching() || retry_owed(run)) bound = std::min(bound, kShortPassEvery);
  Clock::time_point deadline = listener_deadline(static_cast<std::uint64_t>(bound.count()),
                                                 next_alarm_epoch(run.alarms.entries));
  if (run.pulse_deadline) deadline = std::min(deadline, *run.pulse_deadline);
  if (run.intake.spool_deadline) deadline = std::min(deadline, *run.intake.spool_deadline);
  // A spool whose last stamp was too fresh to trust is looked at again once
  // it can be.
  if (const auto again = run.intake.spool.look_again_at()) {
    const auto left = *again - std::chrono::system_clock::now();
    deadline = std::min(deadline,
                        Clock::now() + std::max(std::chrono::duration_cast<Clock::duration>(left),
                                                Clock::duration::zero()));
  }
  return deadline;
}

void set_alarm_timer(ListenerRun& run) {
  (void)run.watch.alarm_timer.ring_at(next_alarm_epoch(run.alarms.entries));
}

std::vector<platform::WaitHandle> wait_handles(const ListenerRun& run) {
  std::vector<platform::WaitHandle> handles;
  // A watch that lost track may stay ready for good; the short pass stands
  // in for it.
  if (run.watch.dirs.watching()) handles = run.watch.dirs.wait_handles();
  if (run.watch.alarm_timer.set_to()) handles.push_back(run.watch.alarm_timer.wait_handle());
  if (run.console.interrupt && run.console.interrupt->wait_handle() != -1) {
    handles.push_back(run.console.interrupt->wait_handle());
  }
  return handles;
}

}  // namespace kiv
