// The alarm-text parser on any text; and what the firing writes, the parser
// reads back: the target time and the message as they went in.

#include <cstring>

#include "common/diagnostics.h"
#include "fuzz_support.h"
#include "murl/alarm_firing.h"
#include "murl/events.h"
#include "murl/timed_pulse.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)parse_timed_pulse(input);
  if (size < 16) return 0;
  std::int64_t epoch = 0, fired = 0;
  std::memcpy(&epoch, data, 8);
  std::memcpy(&fired, data + 8, 8);
  const PulseEntry entry{epoch, std::string(input.substr(16))};
  const std::string body = timed_pulse_body(entry, fired);
  const auto parsed = parse_timed_pulse(body);
  fuzz::require(parsed.has_value(), "a fired alarm's text parses");
  fuzz::require(parsed->message == entry.message, "the message comes back whole");
  const auto target = local_iso_time(epoch);
  if (target) fuzz::require(parsed->target == *target, "the target time comes back");
  return 0;
}
