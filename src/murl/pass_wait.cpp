#include "murl/pass_wait.h"

#include <algorithm>

#include "common/murlery.h"
#include "murl/intake.h"
#include "murl/listener_run.h"
#include "murl/new_alarm.h"

namespace kiv {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using Folder = platform::DirectoryWatch::Folder;
using EntryChange = platform::DirectoryWatch::EntryChange;

// Where each folder stands in the list that the watch starts on.
constexpr std::size_t kPerchFolder = 0;
constexpr std::size_t kPulseFolder = 1;
constexpr std::size_t kDropFolder = 2;

// The perch with everything written there (the markers, the spool's log),
// the pulse folder likewise (a pulse file may be written in place), and
// the drop folder only for the drop files that come and go.
std::vector<Folder> wanted_folders(const ListenerRun& run) {
  std::vector<Folder> folders{{run.paths.perch, true}, {run.paths.pulse_file.parent_path(), true}};
  if (run.drops.root && !run.drops.files.empty()) {
    folders.push_back({run.drops.files.front().path.parent_path(), false});
  }
  return folders;
}

// The folder itself once it is there, else its parent, which tells when it
// comes: only by its entries, since the listener's own output may well be
// written to a file there. The perch is watched as it is.
std::vector<Folder> watch_targets(std::vector<Folder> folders) {
  for (std::size_t k = kPerchFolder + 1; k < folders.size(); ++k) {
    std::error_code ec;
    if (!fs::is_directory(folders[k].path, ec)) folders[k] = {folders[k].path.parent_path(), false};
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

// The listener's idea of whether `.idle-ready` is there is given up: the
// next question asks the file system.
void forget_marker(ListenerRun& run) {
  run.markers.idle_ready_known.reset();
  run.watch.own_marker_changes.clear();
}

// What a perch entry's news means to the listener.
enum class PerchEntry {
  marker,  // `.idle-ready`: only whether it is there counts
  spool,   // the spool and its log: a message may wait
  own,     // the kept marker file and the owner lock, which nobody else writes
  other,   // ready, .stop, .takeover and whatever else comes
};

PerchEntry perch_entry(const fs::path& name) {
  if (name == kIdleReadyName) return PerchEntry::marker;
  if (name == kIdleReadyKeptName || name == kOwnerLockName) return PerchEntry::own;
  const std::string text = name.string();
  if (text.starts_with(kSpoolName)) return PerchEntry::spool;
  return PerchEntry::other;
}

// What one look's news asks of the listener.
struct NewsTaken {
  bool other = false;  // something the next pass's checks must see
  bool spool = false;  // the spool or its log changed
};

// Takes one look's news into what the next pass owes.
NewsTaken take_news(ListenerRun& run, const platform::DirectoryWatch::News& news) {
  RunWatch& watch = run.watch;
  NewsTaken taken;
  if (news.lost) {
    watch.owed = {};
    forget_marker(run);
    taken.other = true;
    return taken;
  }
  auto owe_folder = [&](std::size_t folder) {
    taken.other = true;
    if (folder == kPerchFolder) watch.owed.perch = true;
    if (folder == kPulseFolder) watch.owed.pulse = true;
    if (folder == kDropFolder) watch.owed.drops = true;
  };
  for (const std::size_t folder : news.unnamed) {
    // Any entry of the perch may have changed, the marker too.
    if (folder == kPerchFolder) {
      forget_marker(run);
      watch.owed.spool = true;
      taken.spool = true;
    }
    owe_folder(folder);
  }
  for (const auto& entry : news.entries) {
    if (entry.folder != kPerchFolder) {
      owe_folder(entry.folder);
      continue;
    }
    switch (perch_entry(entry.name)) {
      case PerchEntry::marker:
        if (entry.change == EntryChange::written) break;
        if (!watch.own_marker_changes.empty() && watch.own_marker_changes.front() == entry.change) {
          watch.own_marker_changes.pop_front();
          break;
        }
        forget_marker(run);
        taken.other = true;
        break;
      case PerchEntry::spool:
        watch.owed.spool = true;
        taken.spool = true;
        break;
      case PerchEntry::own:
        break;
      case PerchEntry::other:
        owe_folder(kPerchFolder);
        break;
    }
  }
  return taken;
}

// Whether `news` tells of a folder watched in place of one still to come
// (its parent): only there can that one have come, so that the listener's
// own writes in the perch cost no look at the other folders.
bool news_of_a_stand_in(const RunWatch& watch, const std::vector<Folder>& wanted,
                        const platform::DirectoryWatch::News& news) {
  if (news.lost || wanted.size() != watch.watched.size()) return true;
  const auto stands_in = [&](std::size_t folder) {
    return folder < wanted.size() && watch.watched[folder] != wanted[folder];
  };
  if (std::any_of(news.unnamed.begin(), news.unnamed.end(), stands_in)) return true;
  return std::any_of(
      news.entries.begin(), news.entries.end(),
      [&](const platform::DirectoryWatch::EntryNews& e) { return stands_in(e.folder); });
}

}  // namespace

void look_at_watches(ListenerRun& run, bool news_waits) {
  RunWatch& watch = run.watch;
  (void)watch.alarm_timer.rang();  // set again by the next pass
  const Clock::time_point now = Clock::now();
  if (!watch.full_look_at || now >= *watch.full_look_at) {
    watch.owed = {};
    watch.full_look_at =
        now + std::chrono::milliseconds(std::min<std::uint64_t>(
                  run.options.poll_ms, static_cast<std::uint64_t>(kSafetyPassEvery.count())));
  }
  bool renew = !watch.dirs.watching() || !watch.renew_at || now >= *watch.renew_at;
  if (!renew && !news_waits) return;
  if (!renew) {
    const platform::DirectoryWatch::News news = watch.dirs.take_news();
    (void)take_news(run, news);
    // News of a folder gone is taken only now: it is made anew right away.
    // A folder watched through its parent may have come.
    renew = !watch.dirs.watching() ||
            (watch.through_parent && news_of_a_stand_in(watch, wanted_folders(run), news) &&
             watch_targets(wanted_folders(run)) != watch.watched);
    if (!renew) return;
  }
  std::vector<Folder> wanted = wanted_folders(run);
  std::vector<Folder> targets = watch_targets(wanted);
  watch.dirs = platform::DirectoryWatch::start(targets);
  watch.through_parent = targets != wanted;
  watch.watched = std::move(targets);
  watch.renew_at = now + kSafetyPassEvery;
  // What happened before the start is not told: everything is looked at.
  watch.owed = {};
  forget_marker(run);
}

bool news_before_wait(ListenerRun& run) {
  if (!run.watch.dirs.watching()) return false;
  const NewsTaken taken = take_news(run, run.watch.dirs.take_news());
  if (taken.other) return true;
  // A change of the spool matters only to an idle agent, and only when it
  // may be a message: the listener's own marks and records are not.
  return taken.spool && idle_ready_exists(run) && spool_may_have_pending(run);
}

void note_own_marker_change(ListenerRun& run, EntryChange change) {
  if (run.watch.dirs.watching()) run.watch.own_marker_changes.push_back(change);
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
