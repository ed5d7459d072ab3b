// The pulse-file reader on any file content; and what the writer writes,
// the reader gives back unchanged.

#include "fuzz_support.h"
#include "murl/new_alarm.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto path = fuzz::scratch_home() / "pulses" / "fuzz.json";
  fuzz::put_file(path, input);
  const PulseLoad load = load_pulse_file(path);
  fuzz::require(load.stamp.has_value(), "a file that exists has a stamp");
  save_pulse_file(path, load.entries);
  const PulseLoad again = load_pulse_file(path);
  fuzz::require(again.entries == load.entries, "saved alarms load back unchanged");
  return 0;
}
