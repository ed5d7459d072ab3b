#include "common/strict_json.h"

#include <set>
#include <string>
#include <vector>

#include "common/text.h"

namespace kiv {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::optional<nlohmann::ordered_json> parse_strict_json(std::string_view text) {
  using Json = nlohmann::ordered_json;
  // The parser would skip a byte-order mark unseen; it is not white space.
  if (text.starts_with(kByteOrderMark) || !is_valid_utf8(text)) return std::nullopt;
  // The parser keeps the last of repeated keys; one key set per open object
  // catches them instead.
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (open_objects.empty() || !open_objects.back().insert(parsed.get<std::string>()).second) {
          repeated = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  Json doc = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || repeated) return std::nullopt;
  return doc;
}

}  // namespace kiv
