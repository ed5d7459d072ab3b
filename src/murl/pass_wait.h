// pass_wait: what the main cycle's wait waits for, and how long it may last.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/dir_watch.h"
#include "platform/wall_timer.h"

namespace kiv {

/// The longest wait of the cycle while the directory watches follow what
/// the listener looks at: every check that no watch can see (a parent of the
/// perch renamed, the plug-in record, the lock of an owner that did not give
/// way) comes at least this often. `poll_ms` bounds it further.
inline constexpr std::chrono::milliseconds kSafetyPassEvery = std::chrono::seconds(60);

/// The longest wait while the watches cannot be trusted (lost, overflowed,
/// not to be had) or while something owed is tried again at every pass (a
/// marker write, a held message, a mark, an alarm the spool refused): the
/// pass of a listener without watches.
inline constexpr std::chrono::milliseconds kShortPassEvery = std::chrono::milliseconds(500);

/// What the checks at the start of the next pass look at again: what news
/// came of, everything while the watches cannot say what changed, and
/// everything at the safety pass. Each check clears its own before it looks,
/// so that news of a change during the look asks for it again.
struct LooksOwed {
  bool perch = true;      // ready, .stop and .takeover
  bool pulse = true;      // the pulse file's stamp
  bool drops = true;      // the drop files
  bool unwatched = true;  // what no watch sees (the plug-in record)
  bool spool = true;      // the spool's files (a message may wait)
};

/// The directory watches of a run: its perch (markers, the spool's log), the
/// pulse folder and the folder of its drop files; each folder that does not
/// exist yet is watched through its parent, and watched itself once it is
/// there.
struct RunWatch {
  platform::DirectoryWatch dirs;
  /// The folders that `dirs` was started on.
  std::vector<platform::DirectoryWatch::Folder> watched;
  /// Whether one of them stands in for a folder still to come (its parent).
  bool through_parent = false;
  /// When the watches are made anew, whatever they told: a folder replaced
  /// in a way that no news reported is followed again from then on.
  std::optional<std::chrono::steady_clock::time_point> renew_at;
  /// Set to the next alarm's second: the wait ends right at it, which its
  /// time-out alone does only up to a thousandth of the wait later.
  platform::WallTimer alarm_timer;
  LooksOwed owed;
  /// When the next pass looks at everything, whatever news came.
  std::optional<std::chrono::steady_clock::time_point> full_look_at;
  /// The listener's own changes of `.idle-ready` whose news has not been
  /// taken yet, oldest first: their news is no news. News of the marker that
  /// they do not account for is someone else's.
  std::deque<platform::DirectoryWatch::EntryChange> own_marker_changes;
};

struct ListenerRun;

/// Takes the watches' news (at start-up before anything is looked at, then
/// as soon as each wait ends), so that every change after that point ends
/// the next wait; makes them anew when they are lost, when the folders to
/// watch are others now, or once they are due for renewal. `news_waits`
/// false: the wait that just ended saw no watch ready, so that there is no
/// news to take (what comes later is taken before the next wait).
void look_at_watches(ListenerRun& run, bool news_waits = true);

/// Takes the news that came since the last look, before the wait: what the
/// pass itself changed (the marker it showed or hid) is no news, so that it
/// does not end the wait. True when something else happened that the pass
/// has not seen yet: the wait should then not wait.
bool news_before_wait(ListenerRun& run);

/// Records a change that the listener made itself to `.idle-ready` while
/// the watches follow the perch, so that its news is not taken for someone
/// else's.
void note_own_marker_change(ListenerRun& run, platform::DirectoryWatch::EntryChange change);

/// When the wait of this pass ends at the latest: at once when `go_on_now`,
/// else at the next alarm's second, the pulse deadline, the spool deadline
/// or the safety pass (the short pass, see kShortPassEvery), whichever
/// comes first.
std::chrono::steady_clock::time_point pass_deadline(const ListenerRun& run, bool go_on_now);

/// Sets the alarm timer to the next alarm's second (stops it when none is
/// pending); a ring not yet taken is taken with the watches' news.
void set_alarm_timer(ListenerRun& run);

/// What the wait ends for besides the endpoint: the watches (while they can
/// be trusted), the alarm timer and the interrupt.
std::vector<platform::WaitHandle> wait_handles(const ListenerRun& run);

}  // namespace kiv
