#include "murl/new_alarm.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <tuple>
#include <utility>

#include "common/clock.h"
#include "common/local_clock.h"
#include "common/murlery.h"
#include "common/protocol.h"
#include "common/text.h"
#include "platform/outside_file.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kFallbackName = "new_alarm.json";
constexpr const char* kTempSuffix = ".tmp";
constexpr const char* kLockSuffix = ".lock";
constexpr const char* kDamagedInfix = ".damaged-";
constexpr const char* kEpochKey = "epoch";
constexpr const char* kMessageKey = "message";
constexpr const char* kPurposeKey = "purpose";
constexpr const char* kIdKey = "id";
constexpr const char* kEveryKey = "every";
constexpr const char* kDailyKey = "daily";
constexpr int kIndent = 2;
// Writing a document back is recursive, so create_alarm leaves a file nested
// deeper than this alone rather than overflow the stack (alarms are two deep).
constexpr int kMaxNesting = 512;
std::string describe(std::string_view what, const std::error_code& ec) {
  return std::string(what) + ": " + ec.message();
}

fs::path writer_dir(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// The pulse file's own name, or the fallback when the path ends in no usable
// component (a separator, "." or "..", or a name that is not UTF-8).
std::string writer_base_name(const fs::path& path) {
  std::string name = platform::path_to_utf8(path.filename());
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return kFallbackName;
  return name;
}

constexpr std::string_view kOverBoundStart = "the pulse file ";

std::string over_bound_text(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return fmt::format(
      "{}{} holds {} bytes, more than the {} that are read; its alarms are kept "
      "but none of them fires, and no tool changes it (murl doctor says how to set it aside)",
      kOverBoundStart, platform::path_to_utf8(path),
      ec ? std::string("over") : std::to_string(size), kPulseFileMaxBytes);
}

// The pulse file's text, or none when nothing is there. An entry that is not
// a regular file counts as unreadable: opening a FIFO would wait for a writer.
Result<std::optional<std::string>, std::string> read_pulse_text(const fs::path& path) {
  constexpr const char* kReadFailed = "Failed to read pulse file";
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::optional<std::string>();
  if (ec) return Err(describe(kReadFailed, ec));
  if (!fs::is_regular_file(status)) {
    return Err(std::string(kReadFailed) + ": not a regular file");
  }
  // Opened without waiting and read only while it is a regular file, so
  // that one swapped in after the look above cannot block either.
  auto text = platform::read_own_file(path, kPulseFileMaxBytes);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    if (text.error() == std::errc::file_too_large) return Err(over_bound_text(path));
    return Err(describe(kReadFailed, text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

// An "epoch" member that is a JSON integer fitting 64 signed bits. The parser
// keeps non-negative integers unsigned, up to 2^64 - 1.
std::optional<std::int64_t> epoch_of(const Json& value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value.is_number_unsigned()) {
    const auto epoch = value.get<std::uint64_t>();
    if (epoch > kMax) return std::nullopt;
    return static_cast<std::int64_t>(epoch);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// An alarm's "id" member as this program writes it; anything else (a hand
// edit, another program's member) counts as no id, and the alarm is then
// told apart from its equals as an older program's alarm is.
std::string id_of(const Json& element) {
  const auto id = element.find(kIdKey);
  if (id == element.end() || !id->is_string()) return {};
  const auto& text = id->get_ref<const std::string&>();
  const bool well_formed =
      text.size() == kAlarmEntryIdChars && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
  return well_formed ? text : std::string();
}

// An alarm's rule as this program writes it: a whole "every" of 1 s to a
// year, else a "daily" clock time. Anything else counts as no rule, and the
// alarm fires once, as an earlier program fires it.
AlarmRule rule_of(const Json& element) {
  AlarmRule rule;
  if (const auto every = element.find(kEveryKey); every != element.end()) {
    if (const auto secs = epoch_of(*every); secs && *secs > 0 && *secs <= kMaxEverySecs) {
      rule.every_secs = *secs;
      return rule;
    }
  }
  if (const auto daily = element.find(kDailyKey); daily != element.end() && daily->is_string()) {
    const auto& text = daily->get_ref<const std::string&>();
    if (daily_clock(text)) rule.daily = text;
  }
  return rule;
}

void put_rule(Json& element, const AlarmRule& rule) {
  if (rule.every_secs > 0) {
    element[kEveryKey] = rule.every_secs;
  } else if (!rule.daily.empty()) {
    element[kDailyKey] = rule.daily;
  }
}

std::optional<PulseEntry> entry_of(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto epoch = element.find(kEpochKey);
  const auto message = element.find(kMessageKey);
  if (epoch == element.end() || message == element.end() || !message->is_string()) {
    return std::nullopt;
  }
  const auto seconds = epoch_of(*epoch);
  if (!seconds) return std::nullopt;
  return PulseEntry{*seconds, message->get<std::string>(), id_of(element), rule_of(element)};
}

// The elements of a JSON array text, or none when the text is not one
// (invalid UTF-8 included: the parser rejects it).
std::optional<Json> parse_array(const std::string& text) {
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  return doc;
}

// A reading pass that only follows the nesting depth and stops as soon as it
// exceeds the limit; it builds nothing. (The parser's callback form would
// do the same, but it walks each enclosing array after every value it
// closes, which makes a file of many alarms quadratic.)
class NestingWatch final : public nlohmann::json_sax<Json> {
 public:
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open() {
    too_deep = ++depth_ > kMaxNesting;
    return !too_deep;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
};

bool nested_too_deeply(const std::string& text) {
  NestingWatch watch;
  (void)Json::sax_parse(text, &watch, nlohmann::detail::input_format_t::json,
                        /*strict=*/true);
  return watch.too_deep;
}

std::vector<PulseEntry> entries_of(const std::optional<std::string>& text) {
  std::vector<PulseEntry> entries;
  if (!text) return entries;
  const auto doc = parse_array(*text);
  if (!doc) return entries;
  for (const Json& element : *doc) {
    if (auto entry = entry_of(element)) entries.push_back(std::move(*entry));
  }
  return entries;
}

// The pretty layout: two-space indent, no final line feed, strings escaped as
// JSON requires and all else raw UTF-8. Text that is not UTF-8 cannot be
// written; the strict handler turns it into a failure of the whole text.
std::optional<std::string> serialise(const Json& doc) {
  try {
    return doc.dump(kIndent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
  } catch (const Json::type_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> serialise_entries(const std::vector<PulseEntry>& entries) {
  Json doc = Json::array();
  for (const PulseEntry& entry : entries) {
    Json element = Json::object();
    element[kEpochKey] = entry.epoch;
    element[kMessageKey] = entry.message;
    if (!entry.id.empty()) element[kIdKey] = entry.id;
    put_rule(element, entry.rule);
    doc.push_back(std::move(element));
  }
  return serialise(doc);
}

// A writer that stopped while holding the lock (a murl alarm suspended at a
// terminal) must not freeze the listener or a program a user waits for:
// both bound their wait. None waits as long as the lock is held.
Result<platform::FileLock, std::string> lock_pulse_file(
    const fs::path& path, std::optional<std::chrono::milliseconds> limit) {
  const fs::path lock_path = pulse_lock_path(path);
  auto lock = limit ? platform::FileLock::acquire_within(lock_path, *limit)
                    : platform::FileLock::acquire(lock_path);
  if (lock) return std::move(lock).value();
  if (lock.error() == std::errc::timed_out) {
    return Err(fmt::format("{} {} (waited {} ms)", kPulseLockBusy,
                           platform::path_to_utf8(lock_path),
                           limit.value_or(std::chrono::milliseconds(0)).count()));
  }
  return Err(describe("Failed to lock pulse file", lock.error()));
}

// Whole-file replacement. The temporary file is flushed to disk before the
// rename: renaming unflushed data could leave an empty pulse file after a
// crash. Flushing the file again after the rename would add nothing (its
// data is on disk already) and would stand between a due alarm and its
// EVENT line. A temporary file that cannot be renamed is removed again,
// since no later writer uses its name.
Result<void, std::string> replace_pulse_file(const fs::path& path, std::string_view text) {
  const fs::path temp = pulse_temp_path(path);
  if (const auto ec = platform::write_new_private_file(temp, text, /*sync=*/true)) {
    remove_file_quietly(temp);
    return Err(describe("Failed to write temporary pulse file", ec));
  }
  if (const auto ec = platform::replace_file(temp, path)) {
    remove_file_quietly(temp);
    return Err(describe("Failed to replace pulse file", ec));
  }
  return {};
}

// What a writer finds in the pulse file: the elements to keep as they are,
// and whether the file is damaged (its text is not a JSON array).
struct CurrentElements {
  Json doc = Json::array();
  bool damaged = false;
};

// The elements already in the pulse file, kept as they are; an empty array
// when there is no file or its text is not a JSON array. A file that cannot
// be read, or that is nested too deeply to be written back, is an error:
// starting afresh would discard the alarms it may hold.
Result<CurrentElements, std::string> current_elements(const fs::path& path) {
  auto text = read_pulse_text(path);
  if (!text) return Err(std::move(text).error());
  if (!*text) return CurrentElements{};
  auto doc = parse_array(**text);
  if (!doc) return CurrentElements{Json::array(), true};
  if (nested_too_deeply(**text)) {
    return Err(std::string("Pulse file nested too deeply to rewrite"));
  }
  return CurrentElements{std::move(*doc), false};
}

// A damaged pulse file may be a hand edit that went wrong (a trailing
// comma) over alarms that are still wanted: it is kept beside the new one,
// under a name that says what it is, rather than replaced. Runs under the
// pulse file's lock, so no other writer of this file picks the same name.
Result<fs::path, std::string> keep_damaged_file(const fs::path& path) {
  const std::string base =
      platform::path_to_utf8(path.filename()) + kDamagedInfix + std::to_string(now_secs());
  fs::path aside = path.parent_path() / platform::path_from_utf8(base);
  for (int n = 2; entry_exists(aside); ++n) {
    aside = path.parent_path() / platform::path_from_utf8(base + "-" + std::to_string(n));
  }
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return Err(describe("Failed to move the damaged pulse file aside", ec));
  return aside;
}

// Fires each entry of `due` that `held` still holds, one equal element
// each, and says which elements of `held` went. Looked up by key, so that a
// file of many thousand due alarms costs no more than sorting it.
std::vector<bool> fire_held(const std::vector<PulseEntry>& held, const std::vector<PulseEntry>& due,
                            const std::function<bool(const PulseEntry&)>& fire,
                            std::vector<PulseEntry>& fired) {
  using Key = std::tuple<std::int64_t, std::string_view, std::string_view>;
  std::map<Key, std::deque<std::size_t>> where;
  for (std::size_t i = 0; i < held.size(); ++i) {
    where[Key{held[i].epoch, held[i].message, held[i].id}].push_back(i);
  }
  std::vector<bool> gone(held.size(), false);
  for (const PulseEntry& alarm : due) {
    const auto match = where.find(Key{alarm.epoch, alarm.message, alarm.id});
    if (match == where.end() || match->second.empty() || !fire(alarm)) continue;
    fired.push_back(alarm);
    gone[match->second.front()] = true;
    match->second.pop_front();
  }
  return gone;
}

// The alarms of a pulse file's elements, each with the place of its element.
struct HeldAlarms {
  std::vector<PulseEntry> entries;
  std::vector<std::size_t> element;
};

HeldAlarms alarms_of(const Json& doc) {
  HeldAlarms held;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (auto entry = entry_of(doc[i])) {
      held.entries.push_back(std::move(*entry));
      held.element.push_back(i);
    }
  }
  return held;
}

// The text of a pulse file without the elements of the alarms that went:
// every other element as it was, and a recurring alarm that went due at
// its next occurrence instead (its other members as they were), in the
// same replacement of the file, so that no crash can fire an occurrence
// twice or lose the next one. A file nested too deeply to be written back
// keeps only its alarms, as they are read.
std::optional<std::string> text_without(const std::string& text, Json doc, const HeldAlarms& held,
                                        const std::vector<bool>& gone,
                                        std::vector<PulseEntry>& remaining) {
  std::vector<bool> element_gone(doc.size(), false);
  const std::int64_t now = now_secs();
  for (std::size_t i = 0; i < held.entries.size(); ++i) {
    if (!gone[i]) {
      remaining.push_back(held.entries[i]);
    } else if (const auto next = next_occurrence(held.entries[i], now)) {
      doc[held.element[i]][kEpochKey] = *next;
      remaining.push_back(held.entries[i]);
      remaining.back().epoch = *next;
    } else {
      element_gone[held.element[i]] = true;
    }
  }
  if (nested_too_deeply(text)) return serialise_entries(remaining);
  Json kept = Json::array();
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (!element_gone[i]) kept.push_back(std::move(doc[i]));
  }
  return serialise(kept);
}

}  // namespace

std::int64_t now_secs() { return unix_now_seconds(); }

std::optional<std::pair<int, int>> daily_clock(std::string_view text) {
  const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) {
    return std::nullopt;
  }
  const int hour = (text[0] - '0') * 10 + (text[1] - '0');
  const int minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return std::pair{hour, minute};
}

std::optional<std::int64_t> next_occurrence(const PulseEntry& entry, std::int64_t now) {
  const std::int64_t after = std::max(now, entry.epoch);
  if (entry.rule.every_secs > 0) {
    // The first of entry.epoch + k * every (k >= 1) later than `after`. The
    // distance is taken unsigned: it may not fit in 64 signed bits.
    const auto every = static_cast<std::uint64_t>(entry.rule.every_secs);
    const std::uint64_t since =
        static_cast<std::uint64_t>(after) - static_cast<std::uint64_t>(entry.epoch);
    const auto step = static_cast<std::int64_t>(every - since % every);
    if (after > std::numeric_limits<std::int64_t>::max() - step) return std::nullopt;
    return after + step;
  }
  if (const auto clock = daily_clock(entry.rule.daily)) {
    return next_local_clock_time(clock->first, clock->second, after);
  }
  return std::nullopt;
}

fs::path pulse_file_path(std::string_view murl_id) { return pulse_file_in(pulse_dir(), murl_id); }

fs::path pulse_file_path_as_is(std::string_view murl_id) {
  return pulse_file_in(pulse_dir_path(), murl_id);
}

fs::path pulse_lock_path(const fs::path& path) {
  return writer_dir(path) / platform::path_from_utf8(writer_base_name(path) + kLockSuffix);
}

fs::path pulse_temp_path(const fs::path& path) {
  const std::string unique =
      "." + std::to_string(platform::current_pid()) + "." + unpredictable_number();
  return writer_dir(path) / platform::path_from_utf8(writer_base_name(path) + unique + kTempSuffix);
}

Result<AlarmWritten, std::string> try_create_alarm(
    std::string_view murl_id, std::int64_t epoch, std::string_view message,
    std::optional<std::chrono::milliseconds> lock_wait, const AlarmRule& rule) {
  const fs::path path = pulse_file_path(murl_id);
  auto lock = lock_pulse_file(path, lock_wait);
  if (!lock) return Err(std::move(lock).error());
  auto current = current_elements(path);
  if (!current) return Err(std::move(current).error());
  Json alarm = Json::object();
  alarm[kEpochKey] = epoch;
  alarm[kMessageKey] = message;
  alarm[kPurposeKey] = message;
  AlarmWritten written;
  written.id = random_hex_token();
  alarm[kIdKey] = written.id;
  put_rule(alarm, rule);
  current->doc.push_back(std::move(alarm));
  const auto text = serialise(current->doc);
  if (!text) return Err(std::string("Alarm message is not valid UTF-8"));
  // A file nobody reads would stop every alarm of the id without a word.
  if (text->size() > kPulseFileMaxBytes) {
    return Err(fmt::format(
        "with it the pulse file would hold {} alarms in {} bytes, more than the {} that are read; "
        "cancel some first",
        current->doc.size(), text->size(), kPulseFileMaxBytes));
  }
  if (current->damaged) {
    auto aside = keep_damaged_file(path);
    if (!aside) return Err(std::move(aside).error());
    written.damaged_kept_at = std::move(*aside);
  }
  if (auto replaced = replace_pulse_file(path, *text); !replaced) return Err(replaced.error());
  // The writer is told the alarm is set only once the file's new name is on
  // disk too: a power loss could otherwise bring back the file without it.
  if (const auto ec = platform::sync_directory_entry(path)) {
    return Err(describe("Failed to flush the pulse file's directory", ec));
  }
  return written;
}

void create_alarm(std::string_view murl_id, std::int64_t epoch, std::string_view message) {
  ignore_result(try_create_alarm(murl_id, epoch, message));
}

PulseLoad load_pulse_file(const fs::path& path) {
  PulseLoad load;
  if (!entry_exists(path)) return load;
  // The stamp comes first: a replacement between the two reads then shows as
  // a changed stamp at the listener's next look, never as a missed change.
  load.stamp = platform::file_stamp(path);
  auto text = read_pulse_text(path);
  if (text) {
    load.entries = entries_of(*text);
  } else if (text.error().starts_with(kOverBoundStart)) {
    load.over_bound = std::move(text).error();
  }
  return load;
}

void save_pulse_file(const fs::path& path, const std::vector<PulseEntry>& entries) {
  const auto text = serialise_entries(entries);
  if (!text) return;
  const auto lock = lock_pulse_file(path, std::nullopt);
  if (!lock) return;
  ignore_result(replace_pulse_file(path, *text));
}

std::optional<std::int64_t> next_alarm_epoch(const std::vector<PulseEntry>& entries) {
  const std::int64_t now = now_secs();
  std::optional<std::int64_t> next;
  for (const PulseEntry& entry : entries) {
    if (entry.epoch > now && (!next || entry.epoch < *next)) next = entry.epoch;
  }
  return next;
}

Result<PulseRewrite, std::string> remove_fired_alarms(const fs::path& path,
                                                      const std::vector<PulseEntry>& fired) {
  return fire_held_alarms(path, fired, [](const PulseEntry&) { return true; }).rewrite;
}

HeldFiring fire_held_alarms(const fs::path& path, const std::vector<PulseEntry>& due,
                            const std::function<bool(const PulseEntry&)>& fire,
                            std::chrono::milliseconds lock_wait) {
  HeldFiring firing;
  // The check driver's clean-up deletes pulse files; writing "[]", or even a
  // lock file, would bring a deleted one back.
  if (!entry_exists(path)) return firing;
  const auto lock = lock_pulse_file(path, lock_wait);
  if (!lock) {
    firing.lock_busy = lock.error().starts_with(kPulseLockBusy);
    firing.rewrite = Err(lock.error());
    return firing;
  }
  // Writers are locked out, so this stamp stays true of the content read.
  PulseRewrite rewrite;
  rewrite.stamp = platform::file_stamp(path);
  auto text = read_pulse_text(path);
  if (!text) {
    firing.rewrite = Err(std::move(text).error());
    return firing;
  }
  if (!*text) {
    firing.rewrite = PulseRewrite{};  // deleted meanwhile
    return firing;
  }
  auto doc = parse_array(**text);
  if (!doc) {
    firing.rewrite = std::move(rewrite);  // damaged: no alarm to fire
    return firing;
  }
  const HeldAlarms held = alarms_of(*doc);
  const std::vector<bool> gone = fire_held(held.entries, due, fire, firing.fired);
  if (firing.fired.empty()) {
    rewrite.remaining = held.entries;
    firing.rewrite = std::move(rewrite);
    return firing;
  }
  const auto new_text = text_without(**text, std::move(*doc), held, gone, rewrite.remaining);
  if (!new_text) {
    firing.rewrite = Err(std::string("Alarm message is not valid UTF-8"));
    return firing;
  }
  if (auto replaced = replace_pulse_file(path, *new_text); !replaced) {
    firing.rewrite = Err(replaced.error());
    return firing;
  }
  rewrite.stamp = platform::file_stamp(path);
  firing.rewrite = std::move(rewrite);
  return firing;
}

// FNV-1a (64 bits) of the due second and the message, folded to 32: an id
// only tells a user's pending alarms apart, and `murl alarms` makes one for
// each of tens of thousands, so it is a plain hash, not a keyed code.
std::string alarm_short_id(const PulseEntry& entry) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto add = [&hash](std::string_view text) {
    for (const char c : text) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3ULL;
    }
  };
  // A series keeps one id from occurrence to occurrence: its own.
  if (entry.rule.recurs() && !entry.id.empty()) {
    add("series\n");
    add(entry.id);
  } else {
    add(std::to_string(entry.epoch));
    add("\n");
    add(entry.message);
  }
  static_assert(kAlarmShortIdChars == 8);
  return fmt::format("{:08x}", static_cast<std::uint32_t>(hash ^ (hash >> 32)));
}

bool CancelSelector::matches(const PulseEntry& entry) const {
  if (all) return true;
  if (short_id) return alarm_short_id(entry) == *short_id;
  return entry.epoch == epoch && (!message || entry.message == *message);
}

Result<std::vector<PulseEntry>, std::string> cancel_alarms(const fs::path& path,
                                                           const CancelSelector& selector) {
  std::vector<PulseEntry> removed;
  if (!entry_exists(path)) return removed;
  const auto lock = lock_pulse_file(path, kAlarmLockWait);
  if (!lock) return Err(lock.error());
  auto current = current_elements(path);
  if (!current) return Err(std::move(current).error());
  // Elements that are no alarms, and alarms not selected, stay as they are;
  // a damaged file holds none to remove and is left alone.
  Json kept = Json::array();
  for (Json& element : current->doc) {
    const auto entry = entry_of(element);
    if (entry && selector.matches(*entry)) {
      removed.push_back(*entry);
    } else {
      kept.push_back(std::move(element));
    }
  }
  if (removed.empty()) return removed;
  const auto text = serialise(kept);
  if (!text) return Err(std::string("Pulse file holds text that is not valid UTF-8"));
  if (auto replaced = replace_pulse_file(path, *text); !replaced) return Err(replaced.error());
  return removed;
}

}  // namespace kiv
