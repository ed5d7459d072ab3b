// The perch record reader on any text; and what the record writer writes,
// the reader accepts unchanged.

#include "common/info_record.h"
#include "common/text.h"
#include "fuzz_support.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto record = parse_info_json(input);
  if (!record) return 0;
  const std::string written = serialize_info_json(*record);
  const auto again = parse_info_json(written);
  fuzz::require(again.has_value(), "a written record reads back");
  fuzz::require(*again == *record, "the record reads back unchanged");
  fuzz::require(serialize_info_json(*again) == written, "writing is stable");
  return 0;
}
