// Control characters from outside (a sender's id, a body) never reach the
// agent or the terminal raw: EVENT lines carry them as numeric character
// references, status lines show them as "\xNN". The murl program runs as a
// real child, its messages come from its spool and its endpoint.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/murlery.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/test_support.h"
#include "common/text.h"
#include "murl/events.h"
#include "murl/listener_test_support.h"
#include "murl/murl_child_test_support.h"

namespace kiv {
namespace {
using testing::ListenerChildArgs;

// ESC (with the sequences that erase a line and set a terminal's title),
// BEL, DEL, VT, FF and the C1 control CSI (U+009B).
constexpr std::string_view kControls = "\x1b[2K\x1b]0;owned\x07\x7f\x0b\x0c\xc2\x9b";

// The first control character of `text` other than the tab and the line
// feeds that end its lines, as "\xNN" with its offset; empty when none.
std::string first_raw_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const auto c = control_at(text, pos);
    if (c && *c != U'\t' && *c != U'\n') return fmt::format("U+{:04X} at {}", +*c, pos);
  }
  return {};
}

TEST(ShowControls, WritesControlsAndBrokenBytesAsHex) {
  struct Case {
    std::string in, shown;
  };
  const Case cases[] = {
      {"plain \xC3\xA9 text\twith tab", "plain \xC3\xA9 text\twith tab"},
      {"x\x1b[2K\x07", "x\\x1B[2K\\x07"},
      {"a\nb\rc", "a\\x0Ab\\x0Dc"},
      {std::string("nul\0", 4) + "\x7f", "nul\\x00\\x7F"},
      {"csi \xc2\x9b nel \xc2\x85 nbsp \xc2\xa0", "csi \\xC2\\x9B nel \\xC2\\x85 nbsp \xc2\xa0"},
      {"lone \x9b and \xff", "lone \\x9B and \\xFF"},
      {"cut \xe2\x82", "cut \\xE2\\x82"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(show_controls(c.in), c.shown) << c.in;
}

class ControlCharsTest : public testing::HomeTest {
 protected:
  const std::string id = "ctl-a";
  testing::ScopedEnv no_color_{"NO_COLOR", "1"};
};

// Catches: an escape sequence, a bell or a C1 control that a sender id or a
// body carries reaching the agent's EVENT lines or the terminal's status
// lines raw, whether the message waited in the spool (the DRAIN line names
// its senders) or came over the endpoint; and a message that is dropped
// instead of shown escaped.
TEST_F(ControlCharsTest, NoneReachesTheAgentOrTheTerminalRaw) {
  const std::string sender = "x" + std::string(kControls);
  const std::string body = "body " + std::string(kControls) + " end";
  for (const char* which : {"spooled one", "spooled two"}) {
    ASSERT_TRUE(enqueue_message(id, sender, body + " " + which, murlery_dir()));
  }
  ListenerChildArgs args;
  args.id = id;
  auto listener = testing::start_listener_child(root() / "run", home(), args);
  ASSERT_TRUE(testing::listener_published(id, listener->pid())) << listener->err();

  auto connection = testing::connect_to_listener(id);
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(write_frame(*connection, sender, body + " received"));
  ASSERT_TRUE(listener->wait_for_out(" received</EVENT>\n")) << listener->out();
  ASSERT_TRUE(listener->wait_for_err("DRAIN:")) << listener->err();

  const std::string escaped_sender = escape_attr(sender);
  const std::string escaped_body = escape_text(body);
  EXPECT_EQ(escaped_sender, "x&#27;[2K&#27;]0;owned&#7;&#127;&#11;&#12;&#155;");
  // The received frame proves no sender, and says so.
  const std::pair<const char*, const char*> shown[] = {
      {"spooled one", ""}, {"spooled two", ""}, {"received", " unproven=\"true\""}};
  for (const auto& [which, unproven] : shown) {
    EXPECT_NE(listener->out().find(fmt::format("<EVENT type=\"msg\"{} from=\"{}\">{} {}</EVENT>\n",
                                               unproven, escaped_sender, escaped_body, which)),
              std::string::npos)
        << which << " in " << listener->out();
  }
  EXPECT_EQ(first_raw_control(listener->out()), "") << listener->out();
  EXPECT_EQ(first_raw_control(listener->err()), "") << listener->err();
  EXPECT_NE(listener->err().find(show_controls(sender)), std::string::npos) << listener->err();
}

}  // namespace
}  // namespace kiv
