#pragma once

// timed_pulse: the text of a fired alarm, "TIMED PULSE (target=<due>;
// fired=<when>): <message>", written by the alarm firing and read back by the
// event rendering and the alarm tools.

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

/// The word that opens every alarm text, its trailing blank included.
inline constexpr std::string_view kTimedPulseLabel = "TIMED PULSE ";

/// The parts of an alarm text.
struct TimedPulse {
  std::string target;   // the due time, as the listener's zone showed it
  std::string fired;    // the firing time, likewise
  std::string message;  // the alarm's own message
};

/// "TIMED PULSE (target=<target>; fired=<fired>): <message>".
std::string timed_pulse_text(const TimedPulse& pulse);

/// The parts of an alarm text, or none when the body is not one. Blanks
/// before "fired=" and a missing ": " before the message are taken.
std::optional<TimedPulse> parse_timed_pulse(std::string_view body);

}  // namespace kiv
