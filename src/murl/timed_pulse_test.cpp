/*
 * Checks the alarm text in both directions. Hand-written bodies go through the parser alone,
 * covering variations it accepts and others it rejects; then pulses are formatted, compared with a
 * literal text, and read back from that literal. Each case is traced by its text, so a failure
 * names the case it came from.
 */
#include "murl/timed_pulse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kiv {
namespace {

TEST(ParseTimedPulse, TakesTheFirstParenthesisAndSkipsBlanks) {
  struct Case {
    std::string body;
    std::optional<TimedPulse> pulse;
  };
  // Only the first semicolon splits, so "fired=b; c" gives "b; c" as the fired time. "TIMED
  // PULSE(" fails because the label includes its trailing blank.
  const Case cases[] = {
      {"TIMED PULSE (target=2024-05-01 10:00:00; fired=2024-05-01 10:00:01): wake",
       TimedPulse{"2024-05-01 10:00:00", "2024-05-01 10:00:01", "wake"}},
      {"TIMED PULSE (target=a;  \tfired=b): m", TimedPulse{"a", "b", "m"}},
      {"TIMED PULSE (target=a;fired=b): m", TimedPulse{"a", "b", "m"}},
      {"TIMED PULSE (target=a; fired=b)", TimedPulse{"a", "b", ""}},
      {"TIMED PULSE (target=a; fired=b): (x) y)", TimedPulse{"a", "b", "(x) y)"}},
      {"TIMED PULSE (target=a; fired=b)tail", TimedPulse{"a", "b", "tail"}},
      {"TIMED PULSE (target=a; fired=b; c): m", TimedPulse{"a", "b; c", "m"}},
      {"TIMED PULSE (target=a; b): m", std::nullopt},
      {"TIMED PULSE (target=a fired=b): m", std::nullopt},
      {"TIMED PULSE (tgt=a; fired=b): m", std::nullopt},
      {"TIMED PULSE (target=a; fired=b: m", std::nullopt},
      {"TIMED PULSE(target=a; fired=b): m", std::nullopt},
      {"timed pulse (target=a; fired=b): m", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto pulse = parse_timed_pulse(c.body);
    // A mismatch ends the test here, so past this point a value in pulse means that c.pulse holds
    // one too and can be read.
    ASSERT_EQ(pulse.has_value(), c.pulse.has_value());
    if (!pulse) continue;
    EXPECT_EQ(pulse->target, c.pulse->target);
    EXPECT_EQ(pulse->fired, c.pulse->fired);
    EXPECT_EQ(pulse->message, c.pulse->message);
  }
}

// What the firing writes is what the readers take apart again, whatever
// the message holds: a parenthesis or a separator inside it must not move
// the split.
TEST(TimedPulseText, IsReadBackAsItWasWritten) {
  struct Case {
    TimedPulse pulse;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{"2026-12-19T04:28:13-08:00", "2026-12-19T04:28:15-08:00", "wake"},
       "TIMED PULSE (target=2026-12-19T04:28:13-08:00; fired=2026-12-19T04:28:15-08:00): wake"},
      {{"a", "b", "(x): y)"}, "TIMED PULSE (target=a; fired=b): (x): y)"},
      {{"epoch -5", "epoch 7", ""}, "TIMED PULSE (target=epoch -5; fired=epoch 7): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(timed_pulse_text(c.pulse), c.text);
    // Parsing takes the expected literal, not the formatter's output, so a formatting mismatch
    // above does not hide whether the parser works.
    const auto parsed = parse_timed_pulse(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->target, c.pulse.target);
    EXPECT_EQ(parsed->fired, c.pulse.fired);
    EXPECT_EQ(parsed->message, c.pulse.message);
  }
}

}  // namespace
}  // namespace kiv
