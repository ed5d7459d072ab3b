/*
 * Writes an alarm text and takes it apart again. The parser narrows views over the body and copies
 * the parts into strings only once every check has passed. A text reads back as written when the
 * target holds neither ';' nor ')' and the fired time holds no ')'.
 */
#include "murl/timed_pulse.h"

#include <fmt/format.h>

#include <algorithm>

namespace kiv {
namespace {

constexpr std::string_view kOpening = "(";
constexpr std::string_view kTargetKey = "target=";
constexpr std::string_view kFiredKey = "fired=";
constexpr std::string_view kMessageSeparator = ": ";
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

}  // namespace

std::string timed_pulse_text(const TimedPulse& pulse) {
  return fmt::format("{}{}{}{}; {}{}){}{}", kTimedPulseLabel, kOpening, kTargetKey, pulse.target,
                     kFiredKey, pulse.fired, kMessageSeparator, pulse.message);
}

std::optional<TimedPulse> parse_timed_pulse(std::string_view body) {
  if (!body.starts_with(kTimedPulseLabel)) return std::nullopt;
  body.remove_prefix(kTimedPulseLabel.size());
  if (!body.starts_with(kOpening)) return std::nullopt;
  const std::string_view rest = body.substr(kOpening.size());
  // The first ')' ends the header, so the message may hold parentheses of its own.
  const auto close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inside = rest.substr(0, close);
  std::string_view tail = rest.substr(close + 1);
  if (tail.starts_with(kMessageSeparator)) tail.remove_prefix(kMessageSeparator.size());
  if (!inside.starts_with(kTargetKey)) return std::nullopt;
  inside.remove_prefix(kTargetKey.size());
  const auto semicolon = inside.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  std::string_view fired = inside.substr(semicolon + 1);
  // With nothing but blanks left the search gives npos, and the minimum turns that into the whole
  // length, since remove_prefix must not go past the end.
  fired.remove_prefix(std::min(fired.find_first_not_of(kWhiteSpace), fired.size()));
  if (!fired.starts_with(kFiredKey)) return std::nullopt;
  fired.remove_prefix(kFiredKey.size());
  return TimedPulse{std::string(inside.substr(0, semicolon)), std::string(fired),
                    std::string(tail)};
}

}  // namespace kiv
