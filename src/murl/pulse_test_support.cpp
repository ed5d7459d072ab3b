/*
 * Blanks the ids in entries or in text before a comparison.
 */
#include "murl/pulse_test_support.h"

#include <regex>

namespace kiv::testing {

std::vector<PulseEntry> without_ids(std::vector<PulseEntry> entries) {
  for (PulseEntry& entry : entries) entry.id.clear();
  return entries;
}

std::string ids_masked(std::string_view text) {
  // An id of another shape, such as uppercase hex, stays visible.
  static const std::regex kId("\"id\": \"[0-9a-f]{32}\"");
  return std::regex_replace(std::string(text), kId, "\"id\": \"<id>\"");
}

}  // namespace kiv::testing
