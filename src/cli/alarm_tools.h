#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "murl/new_alarm.h"

namespace kiv {

// The tools that show and cancel pending alarms. They go through the alarm
// store like `murl alarm` does: readers take no lock, a cancel holds the
// pulse file's lock and replaces the file through a temporary file of its
// own.

/// The pending alarms in due order (equal epochs in file order).
std::vector<PulseEntry> in_due_order(std::vector<PulseEntry> entries);

/// A recurring alarm's rule in words: "every 30m", "daily at 09:00"; empty
/// for an alarm that fires once.
std::string rule_text(const AlarmRule& rule);

/// Adds a rule's members to a JSON record: "every" (seconds) or "daily"
/// ("HH:MM"); none for an alarm that fires once.
void put_rule_json(nlohmann::ordered_json& record, const AlarmRule& rule);

/// One line of `murl alarms`: the alarm's short id, local due time, how far
/// off, the epoch (with the rule of a recurring alarm) and the message
/// escaped.
std::string alarm_line(const PulseEntry& entry, std::int64_t now);

/// The alarms as one JSON array of {"id", "epoch", "due", "message"[,
/// "every" | "daily"]} objects.
std::string alarms_json(const std::vector<PulseEntry>& entries);

/// murl alarms: the pending alarms of `murl_id`, one alarm_line each, or as
/// alarms_json. Creates nothing.
int alarms_tool(std::string_view murl_id, bool json);

/// murl cancel: removes the alarms of `murl_id` that `selector` names and
/// prints a line for each. kExitFailure when none matched; an alarm that
/// fired before the cancel reached it is reported as fired. With `json` the
/// cancelled alarms are printed as alarms_json (an empty array when none).
int cancel_tool(std::string_view murl_id, const CancelSelector& selector, bool json = false);

}  // namespace kiv
