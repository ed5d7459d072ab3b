#include "murl/alarm_firing.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "common/clock.h"
#include "common/diagnostics.h"
#include "common/kept_spool.h"
#include "common/murlery.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "murl/console.h"
#include "murl/own_files.h"
#include "murl/timed_pulse.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

// Removes from `entries` one equal element for each element of `drop`.
std::vector<PulseEntry> without(std::vector<PulseEntry> entries,
                                const std::vector<PulseEntry>& drop) {
  for (const PulseEntry& gone : drop) {
    auto it = std::find(entries.begin(), entries.end(), gone);
    if (it != entries.end()) entries.erase(it);
  }
  return entries;
}

// The message in quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string describe_entries(const std::vector<PulseEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", entries[i].epoch, debug_quoted(entries[i].message));
  }
  return out + "]";
}

// Local time of an epoch, or a plain rendering when local time cannot hold it.
std::string target_time(std::int64_t epoch) {
  if (auto iso = local_iso_time(epoch)) return *iso;
  return fmt::format("epoch {}", epoch);
}

fs::path idle_ready_path(std::string_view murl_id) { return idle_ready_in(perch_dir(murl_id)); }

// An alarm that left the file (fired by a listener before, or deleted by
// hand) is no longer failing; one that comes back starts a new streak.
void forget_failing_not_in_entries(AlarmCache& cache) {
  std::vector<PulseEntry> present = cache.entries;
  std::vector<PulseEntry> still;
  for (const PulseEntry& entry : cache.failing) {
    auto it = std::find(present.begin(), present.end(), entry);
    if (it == present.end()) continue;
    present.erase(it);
    still.push_back(entry);
  }
  cache.failing = std::move(still);
}

// The key of the alarm ids' digest: the ids only need to tell messages
// apart, and a fixed key keeps them the same from one listener to the next.
constexpr std::string_view kAlarmIdKey = "kiv alarm message id";
constexpr std::size_t kAlarmIdDigestBytes = 12;

// Whether the lock has now been busy at every firing step for longer than
// the tools themselves wait for it (kAlarmLockWait): only a process that
// holds it that long (a writer stopped at a terminal) makes the listener
// fire without the file.
bool lock_held_too_long(AlarmCache& cache) {
  const auto now = std::chrono::steady_clock::now();
  if (!cache.lock_busy_since) cache.lock_busy_since = now;
  return now - *cache.lock_busy_since >= kAlarmLockWait;
}

}  // namespace

std::size_t reload_alarm_cache(AlarmCache& cache, const fs::path& pulse_file) {
  PulseLoad load = load_pulse_file(pulse_file);
  if (load.over_bound) warn(*load.over_bound);
  const std::size_t loaded = load.entries.size();
  cache.entries = without(std::move(load.entries), cache.fired_unsaved);
  cache.stamp = load.stamp;
  forget_failing_not_in_entries(cache);
  return loaded;
}

void save_fired_alarms(AlarmCache& cache, const fs::path& pulse_file) {
  if (cache.fired_unsaved.empty()) return;
  auto rewrite = remove_fired_alarms(pulse_file, cache.fired_unsaved);
  if (!rewrite) return;  // kept for the next pass
  cache.fired_unsaved.clear();
  cache.entries = std::move(rewrite->remaining);
  cache.stamp = rewrite->stamp;
  forget_failing_not_in_entries(cache);
}

// While the spool refuses an alarm, the due ones wait for the next pass like
// everything else: a spool that fails at once must not turn the wait into a
// busy loop.
bool alarm_due_now(const AlarmCache& cache) {
  if (!cache.failing.empty()) return false;
  const std::int64_t now = now_secs();
  return std::any_of(cache.entries.begin(), cache.entries.end(),
                     [&](const PulseEntry& e) { return e.epoch <= now; });
}

std::string timed_pulse_body(const PulseEntry& entry, std::int64_t fired_epoch) {
  return timed_pulse_text({target_time(entry.epoch), target_time(fired_epoch), entry.message});
}

namespace {

std::string message_digest(std::string_view message) {
  const platform::Mac digest = platform::hmac_sha256(kAlarmIdKey, message);
  std::string hex;
  for (std::size_t i = 0; i < kAlarmIdDigestBytes; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

std::string alarm_message_id(const PulseEntry& entry, std::size_t copy) {
  // An alarm with an id of its own needs no copy number: its id tells it
  // from its equals, in this pass and in any later one.
  const std::string which = entry.id.empty() ? std::to_string(copy) : entry.id;
  return fmt::format("{}{}:{}:{}", kAlarmMessageIdPrefix, entry.epoch, which,
                     message_digest(entry.message));
}

bool is_fired_alarm_id(std::string_view message_id, std::int64_t epoch, std::string_view message) {
  const std::string head = fmt::format("{}{}:", kAlarmMessageIdPrefix, epoch);
  if (!message_id.starts_with(head)) return false;
  const std::string_view rest = message_id.substr(head.size());
  const std::size_t colon = rest.find(':');
  return colon != std::string_view::npos && colon > 0 &&
         rest.substr(colon + 1) == message_digest(message);
}

FireOutcome fire_alarm(const PulseEntry& entry, std::string_view murl_id, KeptSpool* spool,
                       bool quiet, const SpooledAlarmHook& spooled,
                       const std::optional<std::string>& message_id) {
  const std::int64_t fired_at = unix_now_seconds();
  const std::string target = target_time(entry.epoch);
  trace("[FIRE] epoch={} target={} message={}", entry.epoch, target, entry.message);
  const std::string body = timed_pulse_body(entry, fired_at);
  try {
    // Finding the murlery is part of the write: a home that cannot be made
    // again must not end the listener either.
    Result<void, StoreError> result;
    if (spool != nullptr) {
      // The row is durable here: whoever is told may print it at once, and
      // the marker comes after.
      auto row = insert_message(*spool, murl_id, body, message_id);
      if (row && *row) {
        if (spooled) spooled(SpooledAlarm{**row, body});
        mark_has_messages(spool->murl_id(), spool->murlery());
      }
      if (row && !*row) trace("[FIRE] fired before, its row is in the spool of {}", murl_id);
      if (!row) result = Err(std::move(row).error());
    } else {
      auto row = enqueue_message(murl_id, murl_id, body, message_id, murlery_dir());
      if (!row) result = Err(std::move(row).error());
    }
    if (result) {
      trace("[FIRE] spooled to {}", murl_id);
      return FireOutcome::spooled;
    }
    if (!quiet) {
      print_error(fmt::format("[FIRE-ERROR] spool write failed for {}: {}\n", murl_id,
                              to_string(result.error())));
    }
  } catch (...) {
    // A fault inside the spool write must not end the listener.
    if (!quiet) print_error(fmt::format("[FIRE-PANIC] {}: Any {{ .. }}\n", murl_id));
  }
  return FireOutcome::failed;
}

namespace {

// The alarms of one pass, fired one after the other. The first that the
// spool refuses stops the firing: the due alarms after it stay for the next
// pass, so that none overtakes it and a locked spool costs one busy
// time-out a pass, not one per alarm.
struct PassFiring {
  std::string_view murl_id;
  KeptSpool* spool;                  // the kept connection, or none
  std::vector<PulseEntry> reported;  // failing alarms not yet met in this pass
  std::vector<PulseEntry> failed;    // the new failing list
  bool refused = false;
  SpooledAlarmHook spooled;  // told of each alarm in the spool
  /// How many alarms of each second and message this pass put into the
  /// spool: the next equal one is the copy after them.
  std::unordered_map<std::string, std::size_t> copies_fired = {};
};

// Fires `entry` unless an earlier alarm of the pass was refused; an alarm
// whose failure was reported before fails again without a word. True when
// it is in the spool.
bool fire_in_pass(PassFiring& pass, const PulseEntry& entry) {
  const auto seen = std::find(pass.reported.begin(), pass.reported.end(), entry);
  const bool quiet = seen != pass.reported.end();
  if (quiet) pass.reported.erase(seen);
  std::size_t& copy =
      pass.copies_fired[fmt::format("{}\n{}\n{}", entry.epoch, entry.id, entry.message)];
  if (!pass.refused && fire_alarm(entry, pass.murl_id, pass.spool, quiet, pass.spooled,
                                  alarm_message_id(entry, copy)) == FireOutcome::spooled) {
    ++copy;
    return true;
  }
  // Refused now, or left untried behind a refused one: an alarm already
  // reported stays in its streak either way.
  if (!pass.refused || quiet) pass.failed.push_back(entry);
  pass.refused = true;
  return false;
}

// What split_due leaves and fires.
struct SplitDue {
  std::vector<PulseEntry> kept;    // not yet due, or refused by the spool, in order
  std::vector<PulseEntry> fired;   // in the spool now, in order
  std::vector<PulseEntry> failed;  // due, but refused by the spool (also in kept)
};

// Fires every entry whose epoch is at or before now; keeps the others and
// those whose spool write failed. `failing` names the alarms whose failure
// was reported already: they fail again without a word.
SplitDue split_due(const std::vector<PulseEntry>& entries, std::string_view murl_id,
                   KeptSpool* spool, const std::vector<PulseEntry>& failing,
                   const SpooledAlarmHook& spooled) {
  const std::int64_t now = unix_now_seconds();
  PassFiring pass{murl_id, spool, failing, {}, false, spooled};
  SplitDue split;
  split.kept.reserve(entries.size());
  for (const PulseEntry& entry : entries) {
    if (entry.epoch <= now && fire_in_pass(pass, entry)) {
      split.fired.push_back(entry);
    } else {
      split.kept.push_back(entry);
    }
  }
  split.failed = std::move(pass.failed);
  return split;
}

}  // namespace

std::size_t fire_due_alarms(AlarmCache& cache, std::string_view murl_id, const fs::path& pulse_file,
                            KeptSpool* spool, const SpooledAlarmHook& spooled) {
  save_fired_alarms(cache, pulse_file);  // a rewrite that failed earlier
  const std::int64_t now = unix_now_seconds();
  std::vector<PulseEntry> due;
  for (const PulseEntry& entry : cache.entries) {
    if (entry.epoch <= now) due.push_back(entry);
  }
  if (due.empty()) return 0;
  const std::vector<PulseEntry> failing = std::move(cache.failing);
  PassFiring pass{murl_id, spool, failing, {}, false, spooled};
  HeldFiring firing = fire_held_alarms(
      pulse_file, due, [&](const PulseEntry& entry) { return fire_in_pass(pass, entry); },
      kFiringLockWait);
  if (firing.lock_busy && !lock_held_too_long(cache)) {
    // A cancel may be taking some of them out: what the file holds once
    // the lock is free is what fires.
    cache.failing = failing;
    return 0;
  }
  cache.lock_busy_since.reset();
  cache.failing = std::move(pass.failed);
  if (firing.rewrite) {
    cache.entries = without(std::move(firing.rewrite->remaining), cache.fired_unsaved);
    cache.stamp = firing.rewrite->stamp;
    forget_failing_not_in_entries(cache);
    return firing.fired.size();
  }
  if (firing.fired.empty()) {
    // The file could not be read (nor by a cancel, then), or its lock has
    // been held longer than any tool holds it: fire from the cache, and
    // rewrite when the file lets.
    if (firing.lock_busy) {
      warn(
          fmt::format("ALARMS:{} another process has held the pulse file's lock for over {} s; "
                      "firing the due alarms from the listener's copy",
                      murl_id, kAlarmLockWait.count()));
    }
    SplitDue split = split_due(cache.entries, murl_id, spool, failing, spooled);
    cache.entries = std::move(split.kept);
    cache.failing = std::move(split.failed);
    cache.fired_unsaved.insert(cache.fired_unsaved.end(), split.fired.begin(), split.fired.end());
    save_fired_alarms(cache, pulse_file);
    return split.fired.size();
  }
  // Fired, but still in the file: kept out of reloads until a rewrite works.
  cache.entries = without(std::move(cache.entries), firing.fired);
  cache.fired_unsaved.insert(cache.fired_unsaved.end(), firing.fired.begin(), firing.fired.end());
  return firing.fired.size();
}

std::uint64_t drain_due_into_cache(AlarmCache& cache, std::string_view murl_id,
                                   const fs::path& pulse_file, KeptSpool* spool,
                                   const SpooledAlarmHook& spooled) {
  trace("[DRAIN-DEBUG] called with {} entries", cache.entries.size());
  if (cache.entries.empty()) {
    trace("[DRAIN-DEBUG] cache empty, returning early");
    save_fired_alarms(cache, pulse_file);  // a rewrite that failed earlier
    return 0;
  }
  const std::int64_t now = unix_now_seconds();
  if (trace_enabled()) {
    trace("[DRAIN-DEBUG] now_secs()={}, entries: {}", now, describe_entries(cache.entries));
  }
  const std::size_t fired = fire_due_alarms(cache, murl_id, pulse_file, spool, spooled);
  trace("[DRAIN-DEBUG] fired={}, remaining={}", fired, cache.entries.size());
  return fired;
}

bool idle_ready_exists(std::string_view murl_id) { return entry_exists(idle_ready_path(murl_id)); }

void touch_idle_ready(std::string_view murl_id) {
  // The perch is not created: without it the marker is silently not written.
  (void)write_listener_file(idle_ready_path(murl_id), "");
}

void remove_idle_ready(std::string_view murl_id) { remove_file_quietly(idle_ready_path(murl_id)); }

}  // namespace kiv
