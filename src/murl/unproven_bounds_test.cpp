// Senders that did not prove they are this user's share two bounds: what of
// theirs waits for the agent, and what they send a minute. The counting on
// its own, then a real listener child with its real spool, fed by a process
// that opens its connections as an older sender or a stranger would.

#include "murl/unproven_bounds.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/exit_codes.h"
#include "common/murlery.h"
#include "common/protocol.h"
#include "common/test_support.h"
#include "murl/listener_test_support.h"
#include "murl/murl_child_test_support.h"
#include "platform/fs.h"

namespace kiv {
namespace {
using namespace testing;

// Catches: a bound that lets one byte more through, a minute that never
// ends (or ends early), a refused frame that is counted anyway, and waiting
// bytes that are never given back once printed or once the spool is found
// empty.
TEST(UnprovenBounds, CountWhatWasSentAndWhatWaits) {
  const UnprovenLimits limits{/*waiting_bytes=*/100, /*bytes_per_minute=*/60};
  const Clock::time_point t0{};
  UnprovenBounds b;
  struct Step {
    std::chrono::seconds at;
    std::size_t payload, stored;
    UnprovenVerdict verdict;
  };
  const Step steps[] = {
      {0s, 40, 50, UnprovenVerdict::taken},
      {1s, 21, 10, UnprovenVerdict::over_rate},  // 61 in the minute
      {2s, 20, 51, UnprovenVerdict::over_waiting},
      {3s, 20, 50, UnprovenVerdict::taken},        // exactly both bounds
      {59s, 1, 0, UnprovenVerdict::over_rate},     // the first is still in the minute
      {60s, 40, 0, UnprovenVerdict::taken},        // now it is not
      {61s, 0, 1, UnprovenVerdict::over_waiting},  // nothing was printed
  };
  for (const Step& s : steps) {
    EXPECT_EQ(take_unproven(b, limits, s.payload, s.stored, t0 + s.at), s.verdict)
        << "at " << s.at.count() << "s";
  }
  unproven_spooled(b, 7, 50);
  unproven_rows_printed(b, {3, 7});
  EXPECT_EQ(take_unproven(b, limits, 0, 50, t0 + 62s), UnprovenVerdict::taken);
  EXPECT_EQ(take_unproven(b, limits, 0, 1, t0 + 62s), UnprovenVerdict::over_waiting);
  unproven_spooled(b, 8, 50);
  unproven_spooled(b, 9, 50);
  unproven_spool_empty(b);
  EXPECT_EQ(b.waiting_bytes, 0u);
  unproven_gone(b, 10);  // never below nothing
  EXPECT_EQ(take_unproven(b, limits, 0, 100, t0 + 62s), UnprovenVerdict::taken);
}

class UnprovenBoundsTest : public testing::HomeTest {
 protected:
  const std::string id = "bounded-a";

  fs::path perch() const { return perch_path(id); }
  fs::path idle_ready() const { return idle_ready_in(perch()); }

  // What the spool's files take on disk.
  std::uintmax_t spool_bytes() const {
    std::uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(perch())) {
      if (entry.path().filename().string().starts_with(spool_in(perch()).filename().string())) {
        total += entry.file_size();
      }
    }
    return total;
  }

  // One frame as a sender without the token writes it: the listener's
  // answer.
  static std::string send_unproven(const std::string& from, const std::string& body,
                                   const std::string& id) {
    auto connection = testing::connect_to_listener(id);
    if (!connection) return "<no connection: " + connection.error() + ">";
    connection->set_deadline(Clock::now() + 20s);
    if (!write_frame(*connection, from, body)) return "<not written>";
    auto answer = read_answer(*connection);
    if (!answer) return "<" + to_string(answer.error()) + ">";
    return answer->substr(0, answer->find(' ')).substr(0, answer->find('\n'));
  }
};

// Catches: unproven senders that fill the disk of a busy agent (eight frames
// of nearly 16 MiB each), refusals that go unanswered or flood standard
// error, and a proven sender held to the same bounds.
TEST_F(UnprovenBoundsTest, EightLargeFramesToABusyAgentDoNotFillTheSpool) {
  testing::ListenerChildArgs args;
  args.id = id;
  args.exit_after_secs = 120;
  auto listener = testing::start_listener_child(root() / "run", home(), args);
  ASSERT_TRUE(testing::listener_published(id, listener->pid())) << listener->err();
  ASSERT_TRUE(eventually([&] { return entry_exists(idle_ready()); }));
  fs::remove(idle_ready());  // the agent is busy

  const auto began = Clock::now();
  const std::string body(kMaxFrameBytes - 1024, 'u');
  std::vector<std::string> answers;
  for (int i = 0; i < 8; ++i) answers.push_back(send_unproven("mallory", body, id));
  const auto took = Clock::now() - began;
  EXPECT_EQ(answers[0], "ACK");
  for (int i = 1; i < 8; ++i) EXPECT_EQ(answers[i], "REFUSED") << i;
  EXPECT_LT(spool_bytes(), std::uintmax_t{100} << 20);

  fs::create_directories(root() / "tool");
  const auto sent = testing::run_murl(root() / "tool", home(), {"send", id, "proven after"});
  EXPECT_EQ(sent.exit_code, kExitOk) << sent.err;
  EXPECT_EQ(sent.err, "delivered\n");
  EXPECT_EQ(testing::spool_row_count(home(), id), 2);
  EXPECT_LT(spool_bytes(), std::uintmax_t{100} << 20);

  ASSERT_FALSE(platform::write_private_file(idle_ready(), ""));  // idle again
  ASSERT_TRUE(listener->printed("<EVENT type=\"msg\" from=\"\">proven after</EVENT>", 20s))
      << listener->err();
  const auto lines = listener->out_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "<EVENT type=\"msg\" from=\"\">proven after</EVENT>");
  EXPECT_TRUE(lines[0].starts_with("<EVENT-PART seq=\"1/")) << lines[0].substr(0, 200);
  EXPECT_NE(lines[0].find("unproven=\"true\" from=\"mallory\""), std::string::npos)
      << lines[0].substr(0, 200);

  std::size_t warnings = 0;
  for (const std::string& line : testing::lines_of(listener->err())) {
    if (line.find("REFUSED:" + id) != std::string::npos) ++warnings;
  }
  EXPECT_GE(warnings, 1u) << listener->err();
  EXPECT_LE(warnings, 1u + static_cast<std::size_t>(took / 1s)) << listener->err();
}

}  // namespace
}  // namespace kiv
