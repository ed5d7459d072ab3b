// The strict JSON reader on any text; and a document it accepts, written
// back compactly, reads back as the same document.

#include "common/strict_json.h"
#include "fuzz_support.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto doc = parse_strict_json(input);
  if (!doc) return 0;
  const std::string compact = doc->dump();
  const auto again = parse_strict_json(compact);
  fuzz::require(again.has_value(), "a dump of an accepted document is accepted");
  fuzz::require(*again == *doc, "the document reads back unchanged");
  fuzz::require(again->dump() == compact, "the dump is stable");
  return 0;
}
