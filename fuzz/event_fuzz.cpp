// The EVENT parser and splitter on any text: split parts fit the line, are
// EVENT-PART elements, never cut a character, and join to the content; and
// whatever a message holds, its rendered lines carry no control character
// but the tab.

#include "common/text.h"
#include "fuzz_support.h"
#include "murl/events.h"

using namespace kiv;

namespace {

constexpr std::string_view kPartEnd = "</EVENT-PART>";

// The content of a line "<EVENT-PART seq="k/n" ...>content</EVENT-PART>"
// when it carries number k of n, else none.
std::optional<std::string_view> part_content(std::string_view line, std::size_t k, std::size_t n) {
  const std::string start =
      "<EVENT-PART seq=\"" + std::to_string(k) + "/" + std::to_string(n) + "\" id=\"";
  if (!line.starts_with(start) || !line.ends_with(kPartEnd)) return std::nullopt;
  const auto tag_end = line.find('>');
  if (tag_end + 1 > line.size() - kPartEnd.size()) return std::nullopt;
  return line.substr(tag_end + 1, line.size() - kPartEnd.size() - tag_end - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the line length, the rest is the event.
  const std::size_t max_bytes = 64 + data[0] * 4;
  const std::string_view event(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)parse_event(event);
  for (const std::string_view from : {"x", "own"}) {
    for (const std::string& line : render_event_lines("own", from, event)) {
      fuzz::require(!has_control_other_than_tab(line), "a rendered line carries no control");
    }
  }
  const auto parts = split_event(event, max_bytes);
  fuzz::require(!parts.empty(), "an event gives at least one line");
  if (parts.size() == 1 && parts[0] == event) return 0;
  const auto whole = parse_event(event);
  fuzz::require(whole.has_value(), "only an EVENT element is split");
  std::string joined;
  for (std::size_t k = 1; k <= parts.size(); ++k) {
    const std::string& part = parts[k - 1];
    fuzz::require(part.size() <= max_bytes, "a part fits the line");
    const auto content = part_content(part, k, parts.size());
    fuzz::require(content.has_value(), "a part is an EVENT-PART with its number");
    if (is_valid_utf8(event)) {
      fuzz::require(is_valid_utf8(*content), "a part never cuts a character");
    }
    joined += *content;
  }
  fuzz::require(joined == whole->content, "the parts join to the content");
  return 0;
}
