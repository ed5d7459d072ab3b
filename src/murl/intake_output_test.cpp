// Delivery to an idle agent whose standard output is a pipe that the test
// holds: the run's parts with the real spool and endpoint.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include "common/delivery.h"
#include "common/diagnostics.h"
#include "common/exit_codes.h"
#include "common/info_record.h"
#include "common/kept_spool.h"
#include "common/murlery.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "common/test_support.h"
#include "common/text.h"
#include "murl/alarm_firing.h"
#include "murl/events.h"
#include "murl/intake.h"
#include "murl/intake_test_support.h"
#include "murl/listener_run.h"
#include "murl/listener_test_support.h"
#include "murl/murl_child_test_support.h"
#include "murl/new_alarm.h"
#include "platform/net.h"
#include "platform/platform_test_support.h"
#include "platform/std_output.h"
#include "platform/std_output_test_support.h"

namespace kiv {
namespace {
using namespace testing;

// The run state of an idle agent whose standard output is a pipe that the
// test holds, with the real spool and endpoint.
class OutputRunTest : public testing::RunStateTest {
 protected:
  OutputRunTest() : RunStateTest("intake-c") { testing::make_run_perch(run, /*idle=*/true); }
  ~OutputRunTest() override { testing::abandon_run_endpoint(run); }

  std::vector<std::string> queue(std::size_t n, std::size_t size = 20) {
    return queue_numbered(id(), n, size);
  }
};

// Catches: rows marked delivered before their lines were written (a closed
// output then loses them), a write to a closed output taken for a delivery,
// a listener that goes on, or one that ends without withdrawing its
// endpoint and spooling what is queued on it.
TEST_F(OutputRunTest, ClosedOutputEndsTheRunWithEveryMessageInTheSpool) {
  platform::ignore_broken_pipe_signal();
  std::vector<std::string> expected = queue(3);
  bind();
  hold("", "held");
  send_plain(id(), "", "queued");
  expected.insert(expected.end(), {"held", "queued"});
  testing::StdoutPipe out;
  out.close_reader();
  ::testing::internal::CaptureStderr();
  const auto ending = deliver_when_idle(run, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ending, ListenerEnding::exit_with(kExitFatal));
  EXPECT_NE(err.find("Standard output of intake-c is closed"), std::string::npos) << err;
  EXPECT_EQ(undelivered_bodies(id()), expected);
  EXPECT_FALSE(found(lookup_agent_address(id(), murlery_dir())).has_value());
}

// Catches: a termination request that cannot end a listener whose output is
// full (the write blocks for ever), and messages lost or repeated by the
// ending: each is either printed whole or still waiting in the spool.
TEST_F(OutputRunTest, TerminationWhileTheOutputIsFullLeavesTheUnprintedInTheSpool) {
  const std::vector<std::string> bodies = queue(400, 300);
  // Raised before the batch: the output takes lines until it is full, and
  // only then does the request end the write.
  ASSERT_TRUE(testing::interrupt_run(run));
  testing::StdoutPipe out;
  ::testing::internal::CaptureStderr();
  const auto ending = deliver_when_idle(run, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ending, ListenerEnding::exit_with(kExitOk));
  EXPECT_NE(err.find("Standard output of intake-c is full"), std::string::npos) << err;
  EXPECT_NE(err.find("TERMINATED:intake-c"), std::string::npos) << err;
  const auto printed = testing::complete_lines(out.read_available());
  ASSERT_GT(printed.size(), 0u);
  ASSERT_LT(printed.size(), bodies.size());
  const auto all_lines = lines_for(bodies);
  EXPECT_EQ(printed, std::vector<std::string>(
                         all_lines.begin(),
                         all_lines.begin() + static_cast<std::ptrdiff_t>(printed.size())));
  EXPECT_EQ(undelivered_bodies(id()),
            std::vector<std::string>(bodies.begin() + static_cast<std::ptrdiff_t>(printed.size()),
                                     bodies.end()));
  EXPECT_FALSE(testing::run_ready_exists(run));
}

// Catches: a backlog read whole into memory, a batch boundary that drops or
// repeats a message, a received message printed ahead of the backlog, and a
// listener that waits a poll interval between the batches of a backlog.
TEST_F(OutputRunTest, BacklogLargerThanABatchIsDeliveredInOrderWithTheReceivedMessageLast) {
  const std::vector<std::string> bodies = queue(kDrainBatchRows + 40);
  bind();
  testing::StdoutPipe out;
  send_plain(id(), "", "received");
  const WaitOutcome waited = wait_and_receive(run, Clock::now() + 2s);
  EXPECT_FALSE(waited.ending.has_value());
  const auto all_lines = lines_for(bodies);
  auto printed = testing::complete_lines(out.read_available());
  EXPECT_EQ(printed,
            std::vector<std::string>(all_lines.begin(), all_lines.begin() + kDrainBatchRows));
  EXPECT_TRUE(spool_has_more_for_idle_agent(run));
  EXPECT_FALSE(deliver_when_idle(run, waited).has_value());
  printed = testing::complete_lines(out.read_available());
  std::vector<std::string> rest(all_lines.begin() + kDrainBatchRows, all_lines.end());
  rest.push_back(msg_event_line("", "received"));
  EXPECT_EQ(printed, rest);
  EXPECT_FALSE(spool_has_more_for_idle_agent(run));
  EXPECT_TRUE(undelivered_bodies(id()).empty());
  EXPECT_TRUE(idle_ready_exists(id()));
}

// Catches: a marker present while a batch prints (the host then takes a busy
// agent for idle), one missing after it, and one that is a new file after
// every batch (a file created and deleted per message), which shows in a
// note that the host wrote into the marker being gone.
TEST_F(OutputRunTest, TheIdleMarkerIsAbsentWhileABatchPrintsAndTheSameFileAfterIt) {
  (void)queue(1);
  {
    testing::StdoutPipe out;
    ASSERT_FALSE(deliver_when_idle(run, {}).has_value());
    ASSERT_EQ(testing::complete_lines(out.read_available()).size(), 1u);
  }
  ASSERT_TRUE(idle_ready_exists(id()));
  const std::string note = "read by the host";
  std::ofstream(testing::run_idle_ready_file(run), std::ios::app) << note;
  // More than the pipe takes at once (and less than a batch), so that the
  // batch waits for the reader.
  const std::size_t lines = lines_for(queue(250, 300)).size();
  testing::StdoutPipe out;
  auto delivered = std::async(std::launch::async, [&] { return deliver_when_idle(run, {}); });
  std::string text;
  int looks_while_printing = 0;
  bool present_while_printing = false;
  while (delivered.wait_for(1ms) != std::future_status::ready) {
    const bool present = idle_ready_exists(id());
    const bool begun = !text.empty();
    // Read until the pipe was empty: when lines are still missing then,
    // the batch, begun before the look, was printing at the look.
    text += out.read_available();
    if (begun && testing::complete_lines(text).size() < lines) {
      ++looks_while_printing;
      present_while_printing = present_while_printing || present;
    }
  }
  EXPECT_FALSE(delivered.get().has_value());
  text += out.read_available();
  EXPECT_EQ(testing::complete_lines(text).size(), lines);
  EXPECT_GT(looks_while_printing, 0);
  EXPECT_FALSE(present_while_printing);
  ASSERT_TRUE(idle_ready_exists(id()));
  EXPECT_EQ(testing::slurp(testing::run_idle_ready_file(run)), note);
}

// Catches: an agent never marked idle again where the marker's file cannot
// be linked in under its name (here a directory holds the listener's kept
// name): the marker is then written as a file of its own.
TEST_F(OutputRunTest, WithoutItsKeptFileTheIdleMarkerIsWrittenAsAFileOfItsOwn) {
  fs::create_directories(testing::run_kept_idle_ready_file(run));
  (void)queue(2);
  testing::StdoutPipe out;
  ASSERT_FALSE(deliver_when_idle(run, {}).has_value());
  EXPECT_EQ(testing::complete_lines(out.read_available()).size(), 2u);
  EXPECT_TRUE(fs::is_regular_file(testing::run_idle_ready_file(run)));
  EXPECT_FALSE(testing::run_owes_idle_ready(run));
}

// Catches: frames that arrive together taken one pass each (each pass then
// costs a burst of senders a whole round of file checks), and a frame taken
// into the batch of another that is not printed, not printed in its turn, or
// not answered.
TEST_F(OutputRunTest, FramesThatArriveTogetherArePrintedInOneWaitAndEachIsAnswered) {
  bind();
  std::vector<platform::Socket> senders;
  std::vector<std::string> expected;
  for (int k = 0; k < 5; ++k) {
    const std::string body = "burst " + std::to_string(k);
    senders.push_back(connect_to(id()));
    ASSERT_TRUE(write_frame(senders.back(), "", body));
    expected.push_back(msg_event_line("", body));
  }
  testing::StdoutPipe out;
  EXPECT_FALSE(wait_and_receive(run, Clock::now() + 2s).ending.has_value());
  EXPECT_EQ(testing::complete_lines(out.read_available()), expected);
  for (platform::Socket& sender : senders) {
    const auto answer = read_answer(sender);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, acknowledgement("", AnswerKey{}));
  }
  EXPECT_TRUE(idle_ready_exists(id()));
  EXPECT_TRUE(undelivered_bodies(id()).empty());
}

// Catches: an alarm printed as soon as it is stored but left waiting in the
// spool (the next drain prints it again), one printed ahead of a row that
// waited before it, one printed while the agent is busy, and one whose
// failed print is taken for a delivery.
TEST_F(OutputRunTest, FiredAlarmIsPrintedOnceAndInItsTurn) {
  platform::ignore_broken_pipe_signal();
  // Stands for the alarm's line, whose firing time is not known ahead.
  const std::string kAlarmLine = ">ring</EVENT>";
  const std::string kQueuedLine = msg_event_line("q", "queued first");
  struct Case {
    const char* name;
    bool idle;
    bool queued_before;
    bool output_closed;
    // What follows.
    std::optional<ListenerEnding> ending;
    std::vector<std::string> printed;  // the lines, in order
    bool alarm_waits;                  // the alarm is the one row left in the spool
    bool idle_after;                   // .idle-ready is there afterwards
    bool all_at_firing;                // where the output can tell, all came at the firing
  };
  const Case cases[] = {
      {"idle agent, nothing waiting",
       true,
       false,
       false,
       std::nullopt,
       {kAlarmLine},
       false,
       true,
       true},
      {"a row waits before it",
       true,
       true,
       false,
       std::nullopt,
       {kQueuedLine, kAlarmLine},
       false,
       true,
       false},
      {"busy agent", false, false, false, std::nullopt, {}, true, false, true},
      {"closed output",
       true,
       false,
       true,
       ListenerEnding::exit_with(kExitFatal),
       {},
       true,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::make_run_perch(run, c.idle);
    testing::renew_run_intake(run);                        // each case fires the same alarm anew
    ASSERT_FALSE(deliver_when_idle(run, {}).has_value());  // the listener knows its spool empty
    if (c.queued_before) {
      ASSERT_TRUE(enqueue_message(id(), "q", "queued first", murlery_dir()));
    }
    create_alarm(id(), now_secs(), "ring");
    testing::reload_run_alarms(run);
    testing::StdoutPipe out;
    // Whether the output tells that it takes a line at once (an empty pipe
    // has room, where its room can be told at all).
    const bool tells_room = platform::standard_output_takes_at_once(1);
    if (c.output_closed) out.close_reader();
    ::testing::internal::CaptureStderr();
    auto ending = fire_alarms_after_wait(run);
    const std::string at_firing = c.output_closed ? "" : out.read_available();
    if (!ending) ending = deliver_when_idle(run, {});
    if (!ending) ending = deliver_when_idle(run, {});  // nothing is printed twice
    (void)::testing::internal::GetCapturedStderr();
    const std::string printed = at_firing + (c.output_closed ? "" : out.read_available());
    const auto undelivered = undelivered_bodies(id());
    EXPECT_EQ(load_pulse_file(testing::run_pulse_file(run)).entries, std::vector<PulseEntry>{});
    EXPECT_EQ(ending, c.ending);
    const auto lines = testing::complete_lines(printed);
    ASSERT_EQ(lines.size(), c.printed.size()) << printed;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (c.printed[k] == kAlarmLine) {
        EXPECT_NE(lines[k].find(kAlarmLine), std::string::npos) << lines[k];
      } else {
        EXPECT_EQ(lines[k], c.printed[k]);
      }
    }
    ASSERT_EQ(undelivered.size(), c.alarm_waits ? 1u : 0u);
    if (c.alarm_waits) {
      EXPECT_NE(undelivered[0].find("ring"), std::string::npos);
    }
    EXPECT_EQ(idle_ready_exists(id()), c.idle_after);
    // Where the output tells that it takes a line at once, the firing
    // itself prints the alarm when nothing waits before it.
    if (tells_room && c.all_at_firing) {
      EXPECT_EQ(at_firing, printed);
    }
  }
}

// Catches: a pass that takes the early print of an earlier pass's alarms
// for its own and ends it as a batch again: the agent, busy since, is marked
// idle, and a message sent to it meanwhile is printed in the middle of its
// work.
TEST_F(OutputRunTest, AgentBusySinceAnEarlyAlarmStaysBusyInTheNextPasses) {
  run.options.poll_ms = 50;
  bind();
  testing::StdoutPipe out;
  ASSERT_FALSE(run_pass(run).has_value());  // the listener learns its spool is empty
  create_alarm(id(), now_secs(), "ring");
  ASSERT_FALSE(run_pass(run).has_value());
  const auto lines = testing::complete_lines(out.read_available());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(">ring</EVENT>"), std::string::npos) << lines[0];
  ASSERT_TRUE(idle_ready_exists(id()));
  remove_idle_ready(id());  // the agent is at work
  send_plain(id(), "", "while busy");
  ASSERT_FALSE(run_pass(run).has_value());  // receives it, with no alarm due
  ASSERT_FALSE(run_pass(run).has_value());  // and one with nothing at all
  const std::string printed_while_busy = out.read_available();
  EXPECT_FALSE(idle_ready_exists(id()));
  EXPECT_EQ(printed_while_busy, "");
  EXPECT_EQ(undelivered_bodies(id()), std::vector<std::string>{"while busy"});
}

// Catches: rows printed again at every pass while their marking fails.
TEST_F(OutputRunTest, PrintedRowsWhoseMarkingFailsAreNotPrintedAgain) {
  const std::vector<std::string> bodies = queue(2);
  auto conn = open_spool(id(), murlery_dir());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(
      conn->execute("CREATE TRIGGER boom BEFORE UPDATE ON messages "
                    "BEGIN SELECT RAISE(ABORT, 'boom'); END"));
  testing::StdoutPipe out;
  EXPECT_FALSE(deliver_when_idle(run, {}).has_value());
  EXPECT_FALSE(deliver_when_idle(run, {}).has_value());
  EXPECT_EQ(testing::complete_lines(out.read_available()), lines_for(bodies));
  EXPECT_EQ(undelivered_bodies(id()), bodies);
  ASSERT_TRUE(conn->execute("DROP TRIGGER boom"));
  EXPECT_FALSE(deliver_when_idle(run, {}).has_value());
  EXPECT_TRUE(undelivered_bodies(id()).empty());
  EXPECT_EQ(out.read_available(), "");
}

// Catches: held messages and queued frames that the spool refuses at an
// ending vanishing without a word.
TEST_F(OutputRunTest, EndingsReportWhatTheSpoolRefuses) {
  bind();
  send_plain(id(), "zed", "queued");
  send_plain(id(), "", "queued too");
  for (const char* from : {"a", "b", "a"}) hold(from, "held");
  refuse_spool_rows(id());
  ::testing::internal::CaptureStderr();
  withdraw_run_endpoint(run);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "received messages could not be stored and went back to their senders";
  EXPECT_NE(err.find("3 " + line + " (senders: a, b)"), std::string::npos) << err;
  EXPECT_NE(err.find("2 " + line + " (senders: zed)"), std::string::npos) << err;
}

// Catches: held messages growing without bound while the spool refuses
// them, and a frame beyond the bound taken without a word to its sender,
// which then takes it for delivered.
TEST_F(OutputRunTest, BeyondTheHeldBoundAReceivedFrameIsRefusedAndItsSenderSpoolsIt) {
  remove_idle_ready(id());
  run.options.max_held_bytes = 1000;
  bind();
  hold("", std::string(1000, 'h'));
  auto sent =
      std::async(std::launch::async, [&] { return try_deliver_message(id(), "", "refused"); });
  EXPECT_FALSE(wait_and_receive(run, Clock::now() + 2s).ending.has_value());
  const auto outcome = sent.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, DeliveryOutcome::spooled);
  EXPECT_EQ(held_count(), 1u);
  EXPECT_EQ(undelivered_bodies(id()), std::vector<std::string>{"refused"});
}

}  // namespace
}  // namespace kiv
