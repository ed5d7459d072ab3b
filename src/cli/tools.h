#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/spool.h"
#include "common/text.h"  // escape_for_terminal, which the tools use
#include "murl/new_alarm.h"

namespace kiv {

// The murl program's tools let a script or a person use the toolkit from a
// shell: send a message, set an alarm, look into a spool. Each tool checks
// all of its input before it writes anything, and ends with the program's
// exit code: 0 done, kExitUsage for bad input, kExitFatal when the work could
// not be done. A FatalError thrown inside a tool is left to the caller.

/// The body argument of `murl send` that stands for the standard input.
inline constexpr std::string_view kBodyFromStdin = "-";

/// now - created_at, saturated at the limits of the type.
std::int64_t message_age(std::int64_t now, std::int64_t created_at);

/// The line `murl peek` prints for a row: id, sender, age in seconds and
/// body, tab-separated, sender and body escaped, ending in a line feed.
std::string peek_line(const SpoolRow& row, std::int64_t now);

/// How a tool reports, and what it accepts, beyond its arguments.
struct ToolOutput {
  /// Also print the result as one JSON record on standard output.
  bool json = false;
  /// Accept an empty body or alarm message (refused otherwise: a script
  /// whose variable came out empty means to send nothing).
  bool allow_empty = false;
};

/// The longest that murl send --wait waits.
inline constexpr std::uint64_t kMaxSendWaitSecs = 86400;

/// murl send: delivers `body` (the standard input for kBodyFromStdin) to
/// `to_id`, naming `from_id` as the sender when given. Says "delivered" or
/// "spooled" on standard error, and when no listener has ever run as `to_id`
/// (it has no perch) that the message waits for one. Without a sender, a body that begins with the
/// sender header is refused: it would name a sender of its own.
/// With output.json it prints {"outcome": "delivered"|"spooled"|"relayed",
/// "id": the message id, "to", "recipient_has_run"} on standard output.
/// The message goes with `message_id` (`--id`, see is_valid_message_id),
/// else a random one; the listener prints a message of one id once, so a
/// retry with the same id is safe. When the listener read the frame but
/// neither confirmed nor refused it and the spool failed, it says
/// kNotConfirmedText and ends with kExitNotConfirmed (outcome "unconfirmed").
/// The JSON's "receipt" is what the listener's acknowledgement said
/// ("printed", "stored") or null where none said it.
/// With `wait` (local recipients only), it then waits that long for the
/// listener to print the message (wait_until_printed, needless when the
/// receipt says "printed"), says "printed" and ends with kExitOk, or says
/// that the message is still queued and ends with kExitNotConfirmed; the
/// JSON then also holds "printed": true|false.
int send_tool(std::string_view to_id, std::string_view body,
              const std::optional<std::string>& from_id, const ToolOutput& output = {},
              const std::optional<std::string>& message_id = std::nullopt,
              std::optional<std::chrono::seconds> wait = std::nullopt);

/// What murl send says when it cannot tell whether the listener took the
/// message.
inline constexpr std::string_view kNotConfirmedText =
    "not confirmed: the listener may still print it; retrying with the same --id is safe";

/// murl alarm: appends an alarm due at `when` (see parse_alarm_when) to the
/// pulse file of `murl_id`, and says on standard error when it is due, as
/// "alarm for <id> due <local time>, in <span> (epoch <n>)". A time more than
/// kPastGraceSeconds ago is refused unless `past`.
/// With output.json it prints {"id", "epoch", "due"} on standard output.
/// With a `rule` the alarm recurs (AlarmRule); an empty `when` is then its
/// first time: one span from now for every_secs, the next clock time for
/// daily. The line and the JSON ("every" seconds, "daily" "HH:MM") name it.
int alarm_tool(std::string_view murl_id, std::string_view when, std::string_view message, bool past,
               const ToolOutput& output = {}, const AlarmRule& rule = {});

/// How far in the past an alarm time may lie without --past: a script that
/// computed "now" a moment ago is still fine.
inline constexpr std::int64_t kPastGraceSeconds = 60;

/// The one printer of usage errors: "murl <tool>: <problem>" (without a
/// tool, "murl: <problem>") on standard error; returns kExitUsage.
int usage_error(std::string_view tool, std::string_view problem);

/// A tool's failure to do its work, likewise; returns kExitFatal.
int fatal_error(std::string_view tool, std::string_view problem);

/// Writes to standard output; false when the stream could not take it all.
bool write_output(std::string_view text);

/// murl peek: prints the undelivered messages of the spool of `murl_id`, one
/// peek_line each, marking none delivered. Without a spool file it prints
/// nothing and creates nothing.
/// With `json`, one JSON array of {"row", "from", "age", "body"} instead.
int peek_tool(std::string_view murl_id, bool json = false);

}  // namespace kiv
