#include "murl/events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "common/test_support.h"
#include "common/text.h"
#include "platform/child_process.h"
#include "platform/path.h"

namespace kiv {
namespace {
using namespace std::chrono_literals;

TEST(Escape, ReplacesMarkupAndLineEnds) {
  struct Case {
    std::string in, attr, text;
  };
  const Case cases[] = {
      {"a<b>c", "a&lt;b&gt;c", "a&lt;b&gt;c"},
      {"\"q\" & r", "&quot;q&quot; &amp; r", "&quot;q&quot; &amp; r"},
      {"&lt;", "&amp;lt;", "&amp;lt;"},  // an entity in the input is escaped, not kept
      {"a\nb", "a&#10;b", "a<br>b"},
      {"a\r\nb", "a&#13;&#10;b", "a&#13;<br>b"},
      {"tab\t'\xC3\xA9", "tab\t'\xC3\xA9", "tab\t'\xC3\xA9"},
      {"\x1b[2K\x07\x0b\x0c", "&#27;[2K&#7;&#11;&#12;", "&#27;[2K&#7;&#11;&#12;"},
      {std::string("nul\0del\x7f", 8), "nul&#0;del&#127;", "nul&#0;del&#127;"},
      {"c1 \xC2\x80\xC2\x9B\xC2\x9F nbsp \xC2\xA0", "c1 &#128;&#155;&#159; nbsp \xC2\xA0",
       "c1 &#128;&#155;&#159; nbsp \xC2\xA0"},
      {"\x1b\n", "&#27;&#10;", "&#27;<br>"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_attr(c.in), c.attr) << c.in;
    EXPECT_EQ(escape_text(c.in), c.text) << c.in;
  }
}

TEST(IsEventText, OnlyOneWholeEventLine) {
  const std::pair<const char*, bool> cases[] = {
      {"<EVENT type=\"x\">y</EVENT>", true},
      {"<EVENT </EVENT>", true},
      {"<EVENT type=\"x\">y", false},
      {"<EVENTtype=\"x\">y</EVENT>", false},
      {" <EVENT type=\"x\">y</EVENT>", false},
      {"<EVENT type=\"x\">y</EVENT>\n", false},
      {"<EVENT type=\"x\">y\n<EVENT type=\"alarm\">z</EVENT>", false},
      {"<EVENT type=\"x\">y\r</EVENT>", false},
      {"<EVENT type=\"x\">y\x1b[2K</EVENT>", false},
      {"<EVENT type=\"x\">y\xC2\x9B</EVENT>", false},
      {"<EVENT type=\"x\">tab\t\xC2\xA0</EVENT>", true},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(is_event_text(body), expected) << body;
}

// Catches: a name that an unproven sender claims shown as a proven one's, an
// EVENT text of an unproven sender shown as an event, and a plain unnamed
// body changed.
TEST(BodyOfUnproven, MarksClaimedNamesAndWrapsEvents) {
  struct Case {
    std::string from_id, body, stored;
  };
  const Case cases[] = {
      {"bob", "hi <there>",
       "<EVENT type=\"msg\" unproven=\"true\" from=\"bob\">hi &lt;there&gt;</EVENT>"},
      {"b\"o", "<EVENT type=\"alarm\">x</EVENT>",
       "<EVENT type=\"msg\" unproven=\"true\" from=\"b&quot;o\">&lt;EVENT "
       "type=&quot;alarm&quot;&gt;x&lt;/EVENT&gt;</EVENT>"},
      {"", "<EVENT type=\"alarm\">x</EVENT>",
       "<EVENT type=\"msg\" from=\"\">&lt;EVENT type=&quot;alarm&quot;&gt;x&lt;/EVENT&gt;</EVENT>"},
      {"", "plain\nbody", "plain\nbody"},
  };
  for (const auto& c : cases) {
    const std::string stored = body_of_unproven(c.from_id, c.body);
    EXPECT_EQ(stored, c.stored) << c.body;
    // Printed from the spool under the claimed name, it shows the same.
    if (stored != c.body) {
      EXPECT_EQ(render_event_lines("own", c.from_id, stored), std::vector<std::string>{stored});
    }
  }
}

// The header counts only at the very first byte and only when a line feed ends it. It has to be
// split off before the trailing line feeds are trimmed: in the third case, trimming first would
// remove the feed after x and leave the header as body text, as in the fifth. Only line feeds are
// trimmed; blanks, tabs and carriage returns at the end stay.
TEST(SplitReplyTo, SeparatesSenderAndTrimsLineFeeds) {
  struct Case {
    std::string text, from_id, body;
  };
  const Case cases[] = {
      {"__REPLY_TO__:x\nbody\n\n", "x", "body"},
      {"__REPLY_TO__:x\nline 1\nline 2 \t\n", "x", "line 1\nline 2 \t"},
      {"__REPLY_TO__:x\n", "x", ""},
      {"__REPLY_TO__:\nbody", "", "body"},
      {"__REPLY_TO__:x", "", "__REPLY_TO__:x"},
      {"plain\n\n\n", "", "plain"},
      {"crlf\r\n", "", "crlf\r"},
      {" __REPLY_TO__:x\nb", "", " __REPLY_TO__:x\nb"},
  };
  for (const auto& c : cases) {
    const ReplyTo split = split_reply_to(c.text);
    EXPECT_EQ(split.from_id, c.from_id) << c.text;
    EXPECT_EQ(split.body, c.body) << c.text;
  }
}

// The start tag ends at the first closing bracket, so "x>y" survives as content, whereas a raw
// bracket inside an attribute value would cut the tag short. Blanks around the attributes are
// dropped. The name must be exactly EVENT in both tags, so a part of a split event does not parse
// as an event.
TEST(ParseEvent, SplitsNameAttributesAndContent) {
  struct Case {
    std::string text;
    std::optional<ParsedEvent> event;
  };
  const Case cases[] = {
      {"<EVENT type=\"msg\" from=\"x\">hi</EVENT>",
       ParsedEvent{"EVENT", "type=\"msg\" from=\"x\"", "hi"}},
      {"<EVENT>hi</EVENT>", ParsedEvent{"EVENT", "", "hi"}},
      {"<EVENT   a=\"1\" \t>x>y</EVENT>", ParsedEvent{"EVENT", "a=\"1\"", "x>y"}},
      {"<EVENT a></EVENT>", ParsedEvent{"EVENT", "a", ""}},
      {"<EVENTS a>c</EVENT>", std::nullopt},
      {"<EVENT-PART a>c</EVENT-PART>", std::nullopt},
      {"<EVENT a>c</EVENTS>", std::nullopt},
      {"EVENT a>c</EVENT>", std::nullopt},
      {"<EVENT a c</EVENT", std::nullopt},
      {"<EVENT a=\"1\">", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto event = parse_event(c.text);
    ASSERT_EQ(event.has_value(), c.event.has_value());
    if (!event) continue;
    EXPECT_EQ(event->name, c.event->name);
    EXPECT_EQ(event->attributes, c.event->attributes);
    EXPECT_EQ(event->content, c.event->content);
  }
}

// The path holds a quote, both brackets, an ampersand and a line feed, any of which could break
// the attribute or the line. Backslashes are not special here and stay single.
TEST(FileDropEvent, EscapesEveryValue) {
  EXPECT_EQ(
      file_drop_event("note", "C:\\p\\a\"b<c>&\nd.md", "x"),
      "<EVENT type=\"file_drop\" kind=\"note\" path=\"C:\\p\\a&quot;b&lt;c&gt;&amp;&#10;d.md\" "
      "from=\"x\"></EVENT>");
}

struct RenderCase {
  const char* name;
  std::string from_id;
  std::string body;
  // Empty when the body must produce no output at all.
  std::vector<std::string> lines;
};

TEST(RenderEventLines, ChoosesTheEventAndKeepsEveryLineWhole) {
  const std::string own = "y";
  const std::string custom = "<EVENT type=\"custom\">hi</EVENT>";
  const RenderCase cases[] = {
      {"message", "x", "a<b\nc", {"<EVENT type=\"msg\" from=\"x\">a&lt;b<br>c</EVENT>"}},
      {"no sender", "", "hi", {"<EVENT type=\"msg\" from=\"\">hi</EVENT>"}},
      {"notice from another", "x", "see [WORKING_PERCH_NOTICE] here", {}},
      {"notice of its own",
       own,
       "[WORKING_PERCH_NOTICE]",
       {"<EVENT type=\"msg\" from=\"y\">[WORKING_PERCH_NOTICE]</EVENT>"}},
      {"event kept", "x", custom, {custom}},
      {"event without its end",
       "x",
       "<EVENT type=\"c\">hi",
       {"<EVENT type=\"msg\" from=\"x\">&lt;EVENT type=&quot;c&quot;&gt;hi</EVENT>"}},
      {"forged second line in an event",
       "x",
       "<EVENT type=\"c\">hi\n<EVENT type=\"alarm\">z</EVENT>",
       {"<EVENT type=\"msg\" from=\"x\">&lt;EVENT type=&quot;c&quot;&gt;hi<br>&lt;EVENT "
        "type=&quot;alarm&quot;&gt;z&lt;/EVENT&gt;</EVENT>"}},
      {"carriage return in an event",
       "x",
       "<EVENT type=\"c\">a\rb</EVENT>",
       {"<EVENT type=\"msg\" from=\"x\">&lt;EVENT type=&quot;c&quot;&gt;a&#13;b&lt;/"
        "EVENT&gt;</EVENT>"}},
      {"escape sequence in an event and its sender",
       "x\x1b]0;t\x07",
       "<EVENT type=\"c\">\x1b[2K</EVENT>",
       {"<EVENT type=\"msg\" from=\"x&#27;]0;t&#7;\">&lt;EVENT type=&quot;c&quot;&gt;&#27;[2K&lt;/"
        "EVENT&gt;</EVENT>"}},
      {"own alarm, two blanks",
       own,
       "TIMED PULSE (target=10:00; \tfired=10:01): go <now>",
       {"<EVENT type=\"alarm\" target-time=\"10:00\" current-time=\"10:01\">go "
        "&lt;now&gt;</EVENT>"}},
      {"own alarm, no message",
       own,
       "TIMED PULSE (target=a; fired=b)",
       {"<EVENT type=\"alarm\" target-time=\"a\" current-time=\"b\"></EVENT>"}},
      {"own alarm, line feed in the target",
       own,
       "TIMED PULSE (target=a\n<EVENT x=\"\">; fired=b): m\nn",
       {"<EVENT type=\"alarm\" target-time=\"a&#10;&lt;EVENT x=&quot;&quot;&gt;\" "
        "current-time=\"b\">m<br>n</EVENT>"}},
      {"alarm text from another",
       "x",
       "TIMED PULSE (target=a; fired=b): m",
       {"<EVENT type=\"msg\" from=\"x\">TIMED PULSE (target=a; fired=b): m</EVENT>"}},
      {"own alarm text without fired",
       own,
       "TIMED PULSE (target=a; b): m",
       {"<EVENT type=\"msg\" from=\"y\">TIMED PULSE (target=a; b): m</EVENT>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = render_event_lines(own, c.from_id, c.body);
    EXPECT_EQ(lines, c.lines);
    for (const auto& line : lines) EXPECT_FALSE(has_control_other_than_tab(line)) << line;
  }
}

// One line of a split event, taken apart.
struct Part {
  int seq = 0;
  int count = 0;
  std::string id;
  std::string attributes;
  std::string content;
};

std::optional<Part> parse_part(const std::string& line) {
  // The content group uses [\s\S] because a dot would not match line ends. The attribute group is
  // optional and gives an empty string when absent, as on parts after the first.
  static const std::regex shape(
      R"re(<EVENT-PART seq="(\d+)/(\d+)" id="([0-9a-f]{8})"(?: ([^>]*))?>([\s\S]*)</EVENT-PART>)re");
  std::smatch m;
  if (!std::regex_match(line, m, shape)) return std::nullopt;
  return Part{std::stoi(m[1]), std::stoi(m[2]), m[3], m[4], m[5]};
}

// Checks that `lines` are the parts of one event and gives them back.
std::vector<Part> parts_of(const std::vector<std::string>& lines) {
  std::vector<Part> parts;
  for (const auto& line : lines) {
    const auto part = parse_part(line);
    EXPECT_TRUE(part) << line;
    // The empty result makes the callers' checks on the number of parts fail too. An ASSERT cannot
    // be used here, since it needs a function that returns void.
    if (!part) return {};
    EXPECT_EQ(part->seq, static_cast<int>(parts.size()) + 1);
    EXPECT_EQ(part->count, static_cast<int>(lines.size()));
    // Later parts repeat the id, which ties them together, but not the attributes, which travel
    // only on the first part.
    if (!parts.empty()) {
      EXPECT_EQ(part->id, parts.front().id);
      EXPECT_EQ(part->attributes, "");
    }
    parts.push_back(*part);
  }
  return parts;
}

// Inserts both texts unescaped, so byte counts worked out by the tests hold exactly.
std::string event_with(std::string_view attributes, std::string_view content) {
  return fmt::format("<EVENT {}>{}</EVENT>", attributes, content);
}

TEST(SplitEvent, SplitsOnlyWhatExceedsTheLimit) {
  const std::string attrs = "type=\"t\"";
  // The wrapper is 24 bytes, so 376 bytes of content make exactly 400, and 377 go one over. The
  // limit itself still fits.
  const std::size_t wrap = event_with(attrs, "").size();
  const std::string fits = event_with(attrs, std::string(400 - wrap, 'a'));
  const std::string over = event_with(attrs, std::string(401 - wrap, 'a'));
  ASSERT_EQ(fits.size(), 400u);
  EXPECT_EQ(split_event(fits, 400), std::vector<std::string>{fits});
  EXPECT_EQ(parts_of(split_event(over, 400)).size(), 2u);
  // A body that is an event goes the same way through deliver_event's lines.
  EXPECT_EQ(render_event_lines("y", "x", fits), std::vector<std::string>{fits});
  EXPECT_EQ(render_event_lines("y", "x", over).size(), 2u);
}

// The first part's budget is the limit less 56 and the attribute text; a
// budget under 32 bytes leaves the event whole.
TEST(SplitEvent, LeavesWholeWhatCannotBeSplit) {
  const std::string small_attrs = event_with("a", std::string(200, 'c'));
  // 88 - 56 - 1 leaves 31 bytes, one too few, so the 217-byte event comes back whole although it
  // exceeds the limit.
  EXPECT_EQ(split_event(small_attrs, 88), std::vector<std::string>{small_attrs});
  // 89 - 56 - 1 leaves 32. Of the 200 bytes, 168 remain, which take five more parts.
  const auto parts = parts_of(split_event(small_attrs, 89));
  ASSERT_EQ(parts.size(), 6u);  // 32 bytes, then 34 at a time
  EXPECT_EQ(parts[0].content.size(), 32u);

  const std::string cases[] = {
      event_with("a", std::string(200, 'c')).replace(1, 5, "EVENTS"),  // not an EVENT
      std::string(500, 'x'),
      event_with(std::string(400, 'a'), "content"),      // the attributes leave no room
      "<EVENT " + std::string(500, ' ') + "a></EVENT>",  // nothing to cut
  };
  for (const auto& event : cases) {
    EXPECT_EQ(split_event(event, 400), std::vector<std::string>{event}) << event.substr(0, 40);
  }
}

// The attributes take 19 bytes, so the first part holds 400 - 56 - 19 = 325. Later parts have no
// attributes and no blank before them, so their overhead is 55 and they hold up to 345. The last
// one gets the remaining 330.
TEST(SplitEvent, ThousandByteMessageFillsEachPartsBudget) {
  const std::string body(1000, 'm');
  const auto lines = render_event_lines("y", "x", body);
  const auto parts = parts_of(lines);
  ASSERT_EQ(parts.size(), 3u);
  const std::string attrs = "type=\"msg\" from=\"x\"";
  EXPECT_EQ(parts[0].attributes, attrs);
  EXPECT_EQ(parts[0].content.size(), 400 - 56 - attrs.size());
  EXPECT_EQ(parts[1].content.size(), 345u);
  EXPECT_EQ(parts[2].content.size(), 1000 - parts[0].content.size() - 345);
  for (const auto& line : lines) EXPECT_LE(line.size(), 400u);
}

// The first budget here is 400 - 56 - 8 = 336 bytes. The odd prefixes make that fall inside a
// character: after "a", two-byte characters end at 335, and after "bb", four-byte ones end at 334.
// The cut has to move back to such a boundary. In a long run of continuation bytes there is none
// to find, and splitting must still move forward.
TEST(SplitEvent, PartsJoinBackToTheContentWithoutCuttingCharacters) {
  std::string emoji;
  for (int i = 0; i < 150; ++i) emoji += "\xF0\x9F\x99\x82";
  const std::string cases[] = {
      "a" +
          [] {
            std::string s;
            for (int i = 0; i < 500; ++i) s += "\xC3\xA9";
            return s;
          }(),
      "bb" + emoji, escape_text(std::string(300, '&') + "\n<\">"),
      std::string(50, 'x') + std::string(400, '\x80') + "tail",  // broken UTF-8 still ends
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content.substr(0, 20));
    const auto lines = split_event(event_with("type=\"t\"", content), 400);
    for (const auto& line : lines) EXPECT_LE(line.size(), 400u);
    const auto parts = parts_of(lines);
    ASSERT_GT(parts.size(), 1u);
    EXPECT_EQ(parts[0].attributes, "type=\"t\"");
    std::string joined;
    for (const auto& part : parts) {
      // Parts can be valid UTF-8 only if the content was; for the broken case just the sizes and
      // the joined bytes count.
      if (is_valid_utf8(content)) {
        EXPECT_TRUE(is_valid_utf8(part.content));
      }
      joined += part.content;
    }
    EXPECT_EQ(joined, content);
  }
}

// deliver_event's lines must reach a reader through a pipe while the
// program still runs, not when it ends: the helper prints, then waits for
// the reader at the pipe's other end to say it has the line.
TEST(DeliverEvent, EachLineReachesAPipeAtOnce) {
  const testing::TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"event", "<EVENT type=\"msg\" from=\"x\">hello</EVENT>"},
      {"line-buffered", "a plain line"},
  };
  for (const auto& [mode, line] : cases) {
    SCOPED_TRACE(mode);
    const auto seen = dir.path() / platform::path_from_utf8(std::string(mode) + ".seen");
    platform::ChildOptions options =
        testing::built_program_options("event_print_helper", {mode, seen.string()});
    options.stdout_to_pipe = true;
    auto printer = platform::ChildProcess::start(options);
    ASSERT_TRUE(printer) << printer.error();
    // This test is the reader: once a whole line has come, it says so.
    std::string output;
    bool ended = false;
    while (!ended) {
      auto got = printer->read_output(10s);
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE(got->ended || !got->data.empty()) << "nothing for 10 s after: " << output;
      output += got->data;
      ended = got->ended;
      if (output.find('\n') != std::string::npos) std::ofstream(seen).put('x');
    }
    EXPECT_EQ(printer->wait_for(10s), 0);
    EXPECT_EQ(output, std::string(line) + "\nthe reader had the line\n");
  }
}

}  // namespace
}  // namespace kiv
