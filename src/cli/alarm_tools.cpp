/*
 * Lists and cancels the pending alarms of one identity and renders them as text lines or as JSON.
 * Both tools check the id before they build a path from it, and both return an exit code.
 * alarms_tool loads the pulse file, sorts the entries by due time and prints them. cancel_tool
 * changes the file first and reports afterwards; when nothing matched, it works out the reason
 * from the selector, and for a due time it searches the spool for an alarm that has already fired.
 */
#include "cli/alarm_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/alarm_time.h"
#include "cli/tools.h"
#include "common/diagnostics.h"
#include "common/exit_codes.h"
#include "common/ids.h"
#include "common/murlery.h"
#include "common/spool.h"
#include "common/text.h"
#include "murl/alarm_firing.h"
#include "murl/console.h"
#include "murl/timed_pulse.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// The spool row in which the listener fired an alarm due at `epoch` (with
// `message` when given), or none. The fired text names the due time as the
// listener's zone showed it; the tools run in the same zone.
std::optional<SpoolRow> fired_row(std::string_view murl_id, std::int64_t epoch,
                                  const std::optional<std::string>& message) {
  const fs::path murlery = murlery_path();
  // Without a spool there is no row to find, so the search ends before any rows are listed.
  if (!entry_exists(spool_in(perch_in(murlery, murl_id)))) return std::nullopt;
  // The pulse text holds its due time as local text, so the epoch is put into the same form for
  // the comparison.
  const auto target = local_iso_time(epoch);
  if (!target) return std::nullopt;
  auto rows = list_all_rows(murl_id, murlery);
  if (!rows) return std::nullopt;
  // Goes from the end of the list, so of several matching rows the last one is returned.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    if (it->from_id != murl_id) continue;
    // Only a text as the listener writes it, taken apart where it would be.
    const auto pulse = parse_timed_pulse(it->body);
    // The parsed pulse is written out again and must give the body exactly; a text that merely
    // parses is passed over.
    if (!pulse || timed_pulse_text(*pulse) != it->body || pulse->target != *target) continue;
    // Without a given message, an alarm with any text at that due time matches.
    if (message && pulse->message != *message) continue;
    // Anyone may send a text that reads like a fired alarm under the
    // identity's name; only the row the listener wrote carries an alarm's
    // message id, which no sender may give.
    if (!it->message_id || !is_fired_alarm_id(*it->message_id, epoch, pulse->message)) continue;
    return *it;
  }
  return std::nullopt;
}

}  // namespace

std::vector<PulseEntry> in_due_order(std::vector<PulseEntry> entries) {
  // The sort is stable, so alarms due in the same second keep the order in which they were passed
  // in.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PulseEntry& a, const PulseEntry& b) { return a.epoch < b.epoch; });
  return entries;
}

// Gives one phrase at most: an interval wins over a daily time, and a rule with neither gives an
// empty string.
std::string rule_text(const AlarmRule& rule) {
  if (rule.every_secs > 0) return "every " + span_text(static_cast<std::uint64_t>(rule.every_secs));
  if (!rule.daily.empty()) return "daily at " + rule.daily;
  return "";
}

// Adds only the keys that are set, so a one-time alarm has neither. The interval stays a number of
// seconds here, where rule_text writes it in units.
void put_rule_json(Json& record, const AlarmRule& rule) {
  if (rule.every_secs > 0) record["every"] = rule.every_secs;
  if (!rule.daily.empty()) record["daily"] = rule.daily;
}

// The result ends in a newline, so lines can simply be joined. The message is escaped because it
// goes to a terminal.
std::string alarm_line(const PulseEntry& entry, std::int64_t now) {
  const std::string rule = entry.rule.recurs() ? ", " + rule_text(entry.rule) : "";
  return fmt::format("{}  {}  {}  (epoch {}{})  {}\n", alarm_short_id(entry),
                     local_due_text(entry.epoch), relative_text(entry.epoch, now), entry.epoch,
                     rule, escape_for_terminal(entry.message));
}

Json alarm_json(const PulseEntry& entry) {
  Json alarm = Json::object();
  alarm["id"] = alarm_short_id(entry);
  alarm["epoch"] = entry.epoch;
  // Empty when the epoch has no local time; "epoch" still carries the exact value.
  alarm["due"] = local_iso_time(entry.epoch).value_or("");
  // Left as it is, without terminal escapes: the JSON writer does its own quoting when the array
  // is dumped.
  alarm["message"] = entry.message;
  put_rule_json(alarm, entry.rule);
  return alarm;
}

std::string alarms_json(const std::vector<PulseEntry>& entries) {
  Json array = Json::array();
  for (const PulseEntry& entry : entries) {
    array.push_back(alarm_json(entry));
  }
  // An indent of -1 keeps everything on one line. The replace handler puts U+FFFD where a message
  // has invalid UTF-8; the default handler would throw. No entries give "[]".
  return array.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

int alarms_tool(std::string_view murl_id, bool json) {
  constexpr std::string_view kTool = "alarms";
  if (const std::string problem = murl_id_problem(murl_id); !problem.empty()) {
    return usage_error(kTool, fmt::format("invalid murl_id: {}", problem));
  }
  PulseLoad load = load_pulse_file(pulse_file_path_as_is(murl_id));
  // Stops before printing, so no partial list goes out as if it were complete.
  if (load.over_bound) return fatal_error(kTool, *load.over_bound);
  const std::vector<PulseEntry> entries = in_due_order(std::move(load.entries));
  std::string text;
  if (json) {
    text = alarms_json(entries);
  } else {
    // Read once, so that all lines measure their distance from the same moment.
    const std::int64_t now = now_secs();
    for (const PulseEntry& entry : entries) text += alarm_line(entry, now);
  }
  if (!write_output(text)) return fatal_error(kTool, "cannot write to standard output");
  return kExitOk;
}

int cancel_tool(std::string_view murl_id, const CancelSelector& selector, bool json) {
  constexpr std::string_view kTool = "cancel";
  if (const std::string problem = murl_id_problem(murl_id); !problem.empty()) {
    return usage_error(kTool, fmt::format("invalid murl_id: {}", problem));
  }
  // Checked before the pulse file is touched, so a bad message ends as a usage error with nothing
  // cancelled.
  if (selector.message && !is_valid_utf8(*selector.message)) {
    return usage_error(kTool, "the message is not valid UTF-8");
  }
  auto removed = cancel_alarms(pulse_file_path_as_is(murl_id), selector);
  if (!removed) {
    return fatal_error(kTool, fmt::format("the alarms were not changed: {}", removed.error()));
  }
  // JSON output is written even when nothing was removed: "[]" goes to standard output, and the
  // reason follows as an error below.
  if (json || !removed->empty()) {
    std::string text;
    if (json) text = alarms_json(*removed);
    // With JSON the text is already complete, so the loop runs over an empty list.
    for (const PulseEntry& entry : json ? std::vector<PulseEntry>{} : *removed) {
      text += fmt::format("cancelled {} (epoch {})  {}\n", local_due_text(entry.epoch), entry.epoch,
                          escape_for_terminal(entry.message));
    }
    // The alarms are gone whether or not this report gets out.
    if (!write_output(text)) return fatal_error(kTool, "cannot write to standard output");
    // Success needs at least one removed alarm; an empty JSON array goes on to the failure
    // messages.
    if (!removed->empty()) return kExitOk;
  }
  // From here on nothing was cancelled. The id and "all" selectors are dealt with first; only what
  // remains is explained by its due time.
  if (selector.short_id) {
    print_error(fmt::format("murl cancel: '{}' has no pending alarm of id {}\n", murl_id,
                            escape_for_terminal(*selector.short_id)));
    return kExitFailure;
  }
  if (selector.all) {
    print_error(fmt::format("murl cancel: '{}' has no pending alarms\n", murl_id));
    return kExitFailure;
  }
  if (const auto row = fired_row(murl_id, selector.epoch, selector.message)) {
    // The 6 is the length of "fired=", so the extracted text starts right behind it and runs up to
    // the next ")".
    const std::size_t fired = row->body.find("fired=") + 6;
    const std::string fired_at = row->body.substr(fired, row->body.find(')', fired) - fired);
    print_error(fmt::format("murl cancel: the alarm of '{}' due at {} has fired already (at {})\n",
                            murl_id, selector.epoch, fired_at));
    // Still a failure, although the alarm did exist: this call cancelled nothing.
    return kExitFailure;
  }
  // Mentions the message only if one was given, since an alarm with another text may still be due
  // at that second.
  print_error(fmt::format("murl cancel: no pending alarm of '{}' is due at {}{}\n", murl_id,
                          selector.epoch, selector.message ? " with that message" : ""));
  return kExitFailure;
}

}  // namespace kiv
