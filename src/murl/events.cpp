#include "murl/events.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "common/clock.h"
#include "common/protocol.h"
#include "common/text.h"
#include "murl/timed_pulse.h"

namespace kiv {
namespace {

constexpr char kMessageEvent[] = "<EVENT type=\"msg\" from=\"{}\">{}</EVENT>";
// A message whose sender named itself without proving it: the attribute
// before the name says that nobody vouches for it.
constexpr char kUnprovenMessageEvent[] =
    "<EVENT type=\"msg\" unproven=\"true\" from=\"{}\">{}</EVENT>";
constexpr char kAlarmEvent[] =
    "<EVENT type=\"alarm\" target-time=\"{}\" current-time=\"{}\">{}</EVENT>";
constexpr char kFileDropEvent[] =
    "<EVENT type=\"file_drop\" kind=\"{}\" path=\"{}\" from=\"{}\"></EVENT>";
constexpr char kFirstPartWithAttributes[] =
    "<EVENT-PART seq=\"{}/{}\" id=\"{}\" {}>{}</EVENT-PART>";
constexpr char kPart[] = "<EVENT-PART seq=\"{}/{}\" id=\"{}\">{}</EVENT-PART>";

constexpr std::string_view kEventStart = "<EVENT ";
constexpr std::string_view kEventEnd = "</EVENT>";

// Room that the EVENT-PART wrapping of a part takes; the first part also
// carries the EVENT's attribute text and the blank before it.
constexpr std::size_t kPartWrapBytes = 55;
constexpr std::size_t kFirstPartWrapBytes = 56;
// Below this a part would hold too little to be worth splitting.
constexpr std::size_t kMinPartBudget = 32;

constexpr std::uint64_t kPartIdMultiplier = 0x9E3779B97F4A7C15ULL;

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// The four entity replacements, then the line feed as `line_feed` and every
// other control character but the tab as its numeric character reference
// ("&#13;", "&#27;", "&#155;"). One pass gives what replacing one after the
// other would: no replacement brings in a character that a later one
// changes.
std::string escape(std::string_view text, std::string_view line_feed) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (const auto control = control_at(text, pos); control && c != '\n' && c != '\t') {
      out += fmt::format("&#{};", static_cast<std::uint32_t>(*control));
      pos += control_bytes(*control) - 1;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        out += line_feed;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

struct ByteRange {
  std::size_t begin;
  std::size_t end;
};

// Cuts `content` into ranges of at most the budget each (the first one's own
// budget for the first), ending early rather than inside a character. A run
// of continuation bytes longer than a budget holds no character to keep
// whole (it is invalid UTF-8), so it is cut at the budget like the rest.
std::vector<ByteRange> cut_content(std::string_view content, std::size_t first_budget,
                                   std::size_t later_budget) {
  std::vector<ByteRange> ranges;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t budget = ranges.empty() ? first_budget : later_budget;
    const std::size_t limit = std::min(start + budget, content.size());
    std::size_t end = limit;
    while (end > start && !is_char_boundary(content, end)) --end;
    if (end == start) end = limit;
    ranges.push_back({start, end});
    start = end;
  }
  return ranges;
}

std::size_t budget_after(std::size_t max_bytes, std::size_t taken) {
  return max_bytes > taken ? max_bytes - taken : 0;
}

}  // namespace

std::string escape_attr(std::string_view text) { return escape(text, "&#10;"); }

std::string escape_text(std::string_view text) { return escape(text, "<br>"); }

// A body with a line end of its own would be printed as two lines, the
// second of which could pose as an EVENT of the listener's; one with another
// control character would reach the agent's terminal raw. Either is shown as
// a message, escaped.
bool is_event_text(std::string_view body) {
  return body.starts_with(kEventStart) && body.ends_with(kEventEnd) &&
         !has_control_other_than_tab(body);
}

std::optional<ParsedEvent> parse_event(std::string_view text) {
  if (!text.starts_with('<')) return std::nullopt;
  const auto tag_end = text.find('>');
  if (tag_end == std::string_view::npos) return std::nullopt;
  const std::string_view tag = text.substr(1, tag_end - 1);
  ParsedEvent event;
  if (const auto blank = tag.find(' '); blank != std::string_view::npos) {
    event.name = std::string(tag.substr(0, blank));
    event.attributes = std::string(trim(tag.substr(blank + 1)));
  } else {
    event.name = std::string(tag);
  }
  if (event.name != "EVENT") return std::nullopt;
  const std::string_view after = text.substr(tag_end + 1);
  if (!after.ends_with(kEventEnd)) return std::nullopt;
  event.content = std::string(after.substr(0, after.size() - kEventEnd.size()));
  return event;
}

std::vector<std::string> split_event(std::string_view event, std::size_t max_bytes) {
  const std::vector<std::string> whole{std::string(event)};
  if (event.size() <= max_bytes) return whole;
  const auto parsed = parse_event(event);
  // Nothing to cut in an empty content; the event then goes out whole.
  if (!parsed || parsed->content.empty()) return whole;
  const std::string id = new_part_id();
  const std::size_t later_budget = budget_after(max_bytes, kPartWrapBytes);
  const std::size_t first_budget =
      budget_after(max_bytes, parsed->attributes.size() + kFirstPartWrapBytes);
  if (first_budget < kMinPartBudget || later_budget < kMinPartBudget) return whole;

  const std::string_view content = parsed->content;
  const auto ranges = cut_content(content, first_budget, later_budget);
  std::vector<std::string> lines;
  lines.reserve(ranges.size());
  for (std::size_t k = 1; k <= ranges.size(); ++k) {
    const ByteRange& r = ranges[k - 1];
    const std::string_view part = content.substr(r.begin, r.end - r.begin);
    if (k == 1 && !parsed->attributes.empty()) {
      lines.push_back(
          fmt::format(kFirstPartWithAttributes, k, ranges.size(), id, parsed->attributes, part));
    } else {
      lines.push_back(fmt::format(kPart, k, ranges.size(), id, part));
    }
  }
  return lines;
}

std::string new_part_id() {
  const auto nanos = static_cast<std::uint64_t>(unix_now_nanos().value_or(0));
  return fmt::format("{:08x}", static_cast<std::uint32_t>(nanos * kPartIdMultiplier));
}

std::string file_drop_event(std::string_view kind, std::string_view path,
                            std::string_view from_id) {
  return fmt::format(kFileDropEvent, escape_attr(kind), escape_attr(path), escape_attr(from_id));
}

std::string body_of_unproven(std::string_view from_id, std::string_view body) {
  if (!from_id.empty()) {
    return fmt::format(kUnprovenMessageEvent, escape_attr(from_id), escape_text(body));
  }
  if (!is_event_text(body)) return std::string(body);
  return fmt::format(kMessageEvent, "", escape_text(body));
}

std::string body_from_another_machine(std::string_view from_id, std::string_view body) {
  if (!is_event_text(body)) return std::string(body);
  return fmt::format(kMessageEvent, escape_attr(from_id), escape_text(body));
}

std::vector<std::string> render_event_lines(std::string_view murl_id, std::string_view from_id,
                                            std::string_view body) {
  const bool own = from_id == murl_id;
  if (!own && body.find(kWorkingPerchNotice) != std::string_view::npos) return {};
  if (is_event_text(body)) return split_event(body, kMaxEventLineBytes);
  if (own) {
    if (const auto pulse = parse_timed_pulse(body)) {
      return split_event(fmt::format(kAlarmEvent, escape_attr(pulse->target),
                                     escape_attr(pulse->fired), escape_text(pulse->message)),
                         kMaxEventLineBytes);
    }
  }
  return split_event(fmt::format(kMessageEvent, escape_attr(from_id), escape_text(body)),
                     kMaxEventLineBytes);
}

// Each line goes out by itself, so that an agent reading through a pipe gets
// it whole and at once, whatever the buffering of standard output.
platform::OutputOutcome write_event_lines(std::vector<std::string> lines,
                                          platform::OutputWatch* watch) {
  for (std::string& line : lines) {
    line += '\n';
    const auto outcome = platform::write_standard_output(line, watch);
    if (outcome != platform::OutputOutcome::written) return outcome;
  }
  return platform::OutputOutcome::written;
}

platform::OutputOutcome deliver_event(std::string_view murl_id, std::string_view from_id,
                                      std::string_view body, platform::OutputWatch* watch) {
  return write_event_lines(render_event_lines(murl_id, from_id, body), watch);
}

void make_stdout_line_buffered() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

}  // namespace kiv
