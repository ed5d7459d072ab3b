#include "murl/intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "common/clock.h"
#include "common/diagnostics.h"
#include "common/exit_codes.h"
#include "common/info_record.h"
#include "common/kept_spool.h"
#include "common/murlery.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "murl/alarm_firing.h"
#include "murl/console.h"
#include "murl/events.h"
#include "murl/listener_run.h"
#include "murl/own_files.h"
#include "murl/pass_wait.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/socket_wait.h"
#include "platform/std_output.h"

namespace kiv {
namespace {
using Clock = std::chrono::steady_clock;
using platform::OutputOutcome;

// "a, b" of the distinct non-empty senders in byte order, or "anonymous".
std::string senders_text(const std::set<std::string>& senders) {
  if (senders.empty()) return "anonymous";
  return fmt::format("{}", fmt::join(senders, ", "));
}

// The sender of a message, or a sender's id as it is.
const std::string& sender_of(const std::string& from_id) { return from_id; }
template <class Message>
const std::string& sender_of(const Message& message) {
  return message.from_id;
}

// The senders_text of messages, or of their senders' ids.
template <class Messages>
std::string senders_of(const Messages& messages) {
  std::set<std::string> senders;
  for (const auto& m : messages) {
    if (!sender_of(m).empty()) senders.insert(sender_of(m));
  }
  return senders_text(senders);
}

// The watch of the run's output, made at its first write: a write that waits
// on a full output gives up once an interrupt comes.
platform::OutputWatch* output_watch(ListenerRun& run) {
  if (!run.console.interrupt) return nullptr;
  if (!run.console.output_watch) run.console.output_watch.emplace(run.console.interrupt->flag());
  return &*run.console.output_watch;
}

std::size_t held_bytes(const ListenerRun& run) {
  std::size_t bytes = 0;
  for (const HeldMessage& m : run.intake.held) bytes += m.from_id.size() + m.body.size();
  return bytes;
}

// Rows printed earlier whose marks failed are marked first; until that works
// no new batch is read, or they would be printed again.
bool mark_printed(ListenerRun& run, const std::vector<std::int64_t>& printed) {
  run.intake.printed_unmarked.insert(run.intake.printed_unmarked.end(), printed.begin(),
                                     printed.end());
  if (run.intake.printed_unmarked.empty()) return true;
  if (!mark_delivered(run.intake.spool, run.intake.printed_unmarked)) return false;
  unproven_rows_printed(run.intake.unproven, run.intake.printed_unmarked);
  run.intake.printed_unmarked.clear();
  return true;
}

// Writes `lines` and marks `rows` delivered (with the rows printed earlier
// whose marks failed) and records `printed_id`, with the least gap between
// the two that a kill could fall into: when the output takes the lines at
// once, the mark is made ready before them and committed right after them.
// A full output would keep the spool's write lock for as long as the agent
// does not read, so there (and when the mark cannot be made ready now) the
// lines go first and the mark after: the gap is then the whole mark.
OutputOutcome print_and_mark(ListenerRun& run, const std::vector<std::string>& lines,
                             const std::vector<std::int64_t>& rows,
                             const std::optional<std::string>& printed_id) {
  std::size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size() + 1;
  const bool marks = !rows.empty() || !run.intake.printed_unmarked.empty() || printed_id;
  if (marks && platform::standard_output_takes_at_once(bytes)) {
    std::vector<std::int64_t> ids = run.intake.printed_unmarked;
    ids.insert(ids.end(), rows.begin(), rows.end());
    OutputOutcome outcome = OutputOutcome::written;
    const PrintedMark mark = mark_when_printed(run.intake.spool, ids, printed_id, [&] {
      outcome = write_event_lines(lines, output_watch(run));
      return outcome == OutputOutcome::written;
    });
    if (mark == PrintedMark::marked) {
      unproven_rows_printed(run.intake.unproven, ids);
      run.intake.printed_unmarked.clear();
      return outcome;
    }
    if (mark == PrintedMark::not_printed) return outcome;
    if (mark == PrintedMark::printed_unmarked) {
      (void)mark_printed(run, rows);  // retried before the next batch is read
      if (printed_id) ignore_result(record_printed(run.intake.spool, *printed_id));
      return outcome;
    }
  }
  const OutputOutcome outcome = write_event_lines(lines, output_watch(run));
  if (outcome != OutputOutcome::written) return outcome;
  (void)mark_printed(run, rows);  // retried before the next batch is read
  // A record that fails only loses that.
  if (printed_id) ignore_result(record_printed(run.intake.spool, *printed_id));
  return outcome;
}

// The next batch of the spool, or none when it cannot be read now.
std::optional<SpoolBatch> read_batch(ListenerRun& run) {
  run.intake.spool_has_more = false;
  if (!mark_printed(run, {})) return std::nullopt;
  auto batch = read_pending_batch(run.intake.spool);
  if (!batch) return std::nullopt;
  if (batch->rows.empty()) unproven_spool_empty(run.intake.unproven);
  run.intake.spool_has_more = batch->more;
  return std::move(batch).value();
}

// A row leaves the waiting set only once its lines were written: what the
// output did not take stays in the spool for a later pass or the next start.
// Each row is marked as soon as it is printed, so that a crash between the
// printing and the marking repeats at most that one message; nothing is
// lost. A mark that fails is retried before the next batch is read.
OutputOutcome print_batch(ListenerRun& run, const SpoolBatch& batch) {
  OutputOutcome outcome = OutputOutcome::written;
  for (const SpoolRow& row : batch.rows) {
    // A copy of a message the agent has seen (its frame was printed, or an
    // earlier row of its id) is only marked.
    if (row.message_id &&
        (row.delivered_before || run.intake.printed_ids.contains(*row.message_id))) {
      (void)mark_printed(run, {row.id});
      continue;
    }
    outcome = print_and_mark(run, render_event_lines(run.options.murl_id, row.from_id, row.body),
                             {row.id}, std::nullopt);
    if (outcome != OutputOutcome::written) break;
    if (row.message_id) run.intake.printed_ids.add(*row.message_id);
  }
  return outcome;
}

// Received messages that the spool could not take, delivered in their turn;
// each sender learns that its message was printed. Those the output did not
// take stay held, and reach the spool at the ending.
OutputOutcome deliver_held(ListenerRun& run) {
  std::size_t printed = 0;
  OutputOutcome outcome = OutputOutcome::written;
  for (; printed < run.intake.held.size(); ++printed) {
    HeldMessage& m = run.intake.held[printed];
    // Recorded before the answer: a sender that gets none spools its copy,
    // which the record then keeps from being printed again, also by a later
    // run.
    outcome = print_and_mark(run, render_event_lines(run.options.murl_id, m.from_id, m.body), {},
                             m.message_id);
    if (outcome != OutputOutcome::written) break;
    if (m.message_id) run.intake.printed_ids.add(*m.message_id);
    acknowledge(m.answer, Receipt::printed);
    unproven_gone(run.intake.unproven, m.unproven_bytes);
  }
  run.intake.held.erase(run.intake.held.begin(),
                        run.intake.held.begin() + static_cast<std::ptrdiff_t>(printed));
  return outcome;
}

// Puts a received message into the spool and answers its sender; false when
// the spool does not take it.
bool spool_received(ListenerRun& run, HeldMessage& m) {
  const auto row = enqueue_message(run.intake.spool, m.from_id, m.body, m.message_id);
  if (!row) return false;
  acknowledge(m.answer);
  // A row of its id that was there already stands for it.
  if (*row) {
    unproven_spooled(run.intake.unproven, **row, m.unproven_bytes);
  } else {
    unproven_gone(run.intake.unproven, m.unproven_bytes);
  }
  return true;
}

// Puts the held messages into the spool again, in order. The first one it
// still refuses stops the retry, so that no later one overtakes it.
void retry_held(ListenerRun& run) {
  std::size_t spooled = 0;
  while (spooled < run.intake.held.size()) {
    if (!spool_received(run, run.intake.held[spooled])) break;
    ++spooled;
  }
  run.intake.held.erase(run.intake.held.begin(),
                        run.intake.held.begin() + static_cast<std::ptrdiff_t>(spooled));
}

// The agent's end of standard output went away, or a termination request
// came while it was full. Either way the run ends, and what was not printed
// is in the spool or goes there with the endpoint's closing.
ListenerEnding end_on_output(ListenerRun& run, OutputOutcome outcome) {
  if (outcome == OutputOutcome::interrupted) {
    warn(
        fmt::format("Standard output of {} is full; stopping as asked, undelivered messages "
                    "stay in the spool",
                    run.options.murl_id));
    remove_file_quietly(run.paths.ready);
    return terminate_run(run);
  }
  warn(
      fmt::format("Standard output of {} is closed; stopping, undelivered messages stay in the "
                  "spool",
                  run.options.murl_id));
  close_run_endpoint(run);
  return ListenerEnding::exit_with(kExitFatal);
}

// The end of a delivered batch: either the run ends (single delivery) or the
// agent is marked idle again.
Step finish_batch(ListenerRun& run) {
  if (run.options.single_delivery) {
    close_run_endpoint(run);
    return ListenerEnding::returned();
  }
  run.intake.spool_deadline.reset();
  touch_idle_ready(run);
  return std::nullopt;
}

// One batch for an idle agent: a batch of the spool (if it could be read),
// then, once the spool holds nothing more, the held messages; the agent is
// busy while it is printed.
Step deliver_batch(ListenerRun& run, const std::optional<SpoolBatch>& batch) {
  remove_idle_ready(run);
  if (batch) {
    if (const auto outcome = print_batch(run, *batch); outcome != OutputOutcome::written) {
      return end_on_output(run, outcome);
    }
  }
  if (!batch || !batch->more) {
    if (const auto outcome = deliver_held(run); outcome != OutputOutcome::written) {
      return end_on_output(run, outcome);
    }
  }
  return finish_batch(run);
}

std::optional<HeldMessage> admit(ListenerRun& run, IncomingMessage incoming);

// Their senders were refused (or gave up waiting), so they keep them; the
// line says what this listener could not take.
void report_unstored(std::size_t count, std::string_view senders) {
  warn(
      fmt::format("{} received messages could not be stored and went back to their senders "
                  "(senders: {})",
                  count, senders));
}

// At an ending the held messages get one last try at the spool, ahead of the
// frames still queued on the socket, so that the next start finds them. What
// the spool refuses is said, since nobody will see it again.
void end_intake(ListenerRun& run, bool mark_busy) {
  retry_held(run);
  if (!run.intake.held.empty())
    report_unstored(run.intake.held.size(), senders_of(run.intake.held));
  for (HeldMessage& m : run.intake.held) refuse(m.answer);
  run.intake.held.clear();
  if (!run.intake.endpoint) return;
  std::vector<IncomingMessage> queued =
      mark_busy ? run.intake.endpoint->close() : run.intake.endpoint->unregister();
  // The queued frames go in as every received frame does, through admit.
  std::vector<std::string> unstored;
  for (IncomingMessage& incoming : queued) {
    auto received = admit(run, std::move(incoming));
    if (!received) continue;
    if (enqueue_message(run.intake.spool, received->from_id, received->body)) {
      acknowledge(received->answer);
    } else {
      refuse(received->answer);  // its sender keeps it
      unstored.push_back(received->from_id);
    }
  }
  if (unstored.empty()) return;
  report_unstored(unstored.size(), senders_of(unstored));
}

// The DRAIN line. A backlog larger than one batch is counted in the spool
// itself; should that fail, the first batch speaks for it.
void note_start_up_backlog(ListenerRun& run, const SpoolBatch& batch) {
  std::size_t count = batch.rows.size();
  std::string senders = senders_of(batch.rows);
  if (batch.more) {
    const auto pending = count_pending(run.intake.spool);
    const auto pending_from = pending_senders(run.intake.spool);
    if (pending && pending_from) {
      count = static_cast<std::size_t>(std::max<std::int64_t>(*pending, 0));
      senders = senders_text(*pending_from);
    }
  }
  if (count > 1) {
    note(kMarkOk, fmt::format("DRAIN:{} queued messages (senders: {})", count, senders));
  }
}

// One warn line per refused connection, but at most one a second: a flood of
// strangers' connections must not flood the console. The line names no
// content, which nobody vouches for.
void note_refusal(ListenerRun& run, std::string_view why) {
  constexpr auto kRefusalNoteEvery = std::chrono::seconds(1);
  const auto now = Clock::now();
  if (run.intake.refusal_noted && now - *run.intake.refusal_noted < kRefusalNoteEvery) {
    ++run.intake.refusals_unnoted;
    return;
  }
  const std::string more = run.intake.refusals_unnoted > 0
                               ? fmt::format(" (and {} more)", run.intake.refusals_unnoted)
                               : "";
  warn(
      fmt::format("REFUSED:{} a frame from a local process that did not prove it is this "
                  "user's ({}){}",
                  run.options.murl_id, why, more));
  run.intake.refusal_noted = now;
  run.intake.refusals_unnoted = 0;
}

// Whether the message `id` was printed already, or waits in the spool (its
// sender gave up waiting for the answer and spooled it, or sent it twice):
// its frame is then dropped and answered with what became of the first. A
// spool that cannot say lets the frame through: twice rather than never.
std::optional<Receipt> known_message(ListenerRun& run, const std::string& id) {
  if (run.intake.printed_ids.contains(id)) return Receipt::printed;
  for (const HeldMessage& m : run.intake.held) {
    if (m.message_id == id) return Receipt::stored;
  }
  const auto state = find_message_id(run.intake.spool, id);
  if (!state || *state == MessageIdState::absent) return std::nullopt;
  return *state == MessageIdState::delivered ? Receipt::printed : Receipt::stored;
}

// A received frame as this listener takes it: refused (and answered at
// once) when strict peers turn away its unproven sender, when held messages
// already take all the memory they may, or when an unproven sender's frame
// would break the bounds of unproven senders; otherwise split into sender
// and body, with an unproven sender's text shown as a message.
std::optional<HeldMessage> admit(ListenerRun& run, IncomingMessage incoming) {
  if (run.options.strict_peers && !incoming.proven) {
    refuse(incoming.answer);
    note_refusal(run, "strict peers");
    return std::nullopt;
  }
  // Beyond this much held, a received frame is refused: its sender keeps it
  // (and spools it), rather than this listener's memory growing without end.
  if (held_bytes(run) >= run.options.max_held_bytes) {
    refuse(incoming.answer);
    return std::nullopt;
  }
  // Only a proven sender's id counts: another process could otherwise name
  // the id of a message still to come and have it dropped. No sender's id
  // may name a fired alarm, which would keep the alarm from firing.
  if (!incoming.proven || (incoming.message_id && is_alarm_message_id(*incoming.message_id))) {
    incoming.message_id.reset();
  }
  if (incoming.message_id) {
    if (const auto receipt = known_message(run, *incoming.message_id)) {
      acknowledge(incoming.answer, *receipt);
      return std::nullopt;
    }
  }
  ReplyTo received = split_reply_to(incoming.payload);
  std::size_t unproven_bytes = 0;
  if (!incoming.proven) {
    received.body = body_of_unproven(received.from_id, received.body);
    unproven_bytes = received.from_id.size() + received.body.size();
    const auto verdict = take_unproven(run.intake.unproven, run.options.unproven_limits,
                                       incoming.payload.size(), unproven_bytes, Clock::now());
    if (verdict != UnprovenVerdict::taken) {
      refuse(incoming.answer);
      note_refusal(run, verdict == UnprovenVerdict::over_rate
                            ? "unproven senders sent their most for this minute"
                            : "unproven senders' messages already take all they may");
      return std::nullopt;
    }
  }
  return HeldMessage{std::move(received.from_id), std::move(received.body),
                     std::move(incoming.answer), std::move(incoming.message_id), unproven_bytes};
}

// The most frames that one printed batch takes in besides the first.
constexpr std::size_t kMoreFramesPerBatch = kDrainBatchRows - 1;

// Frames that have arrived already join the batch of the first: a burst from
// many senders is printed as one batch, not one batch and one pass each.
// Only what can be read now is taken; nothing waits for more.
void take_ready_frames(ListenerRun& run) {
  for (std::size_t taken = 0; taken < kMoreFramesPerBatch; ++taken) {
    auto incoming = run.intake.endpoint->accept(Clock::now());
    if (!incoming) return;
    if (auto received = admit(run, std::move(*incoming)))
      run.intake.held.push_back(std::move(*received));
  }
}

/// What the early print of one firing did: the alarms printed as soon as
/// their rows were in the spool; whether one could not be (the rest then
/// wait for the drain, behind it); and how the output failed, if it did.
/// Each firing starts a new one; no later pass sees it.
struct EarlyAlarms {
  std::size_t printed = 0;
  bool stopped = false;
  std::optional<platform::OutputOutcome> output_failure;
};

/// The hook that prints the alarms of one firing early, recording in
/// `early`, which must outlive the firing; none when the agent is busy or
/// something waits before them.
SpooledAlarmHook early_alarm_printer(ListenerRun& run, EarlyAlarms& early) {
  // Only what nothing waits before may go ahead: no held message, no row
  // printed and not yet marked, nothing in the spool.
  if (!idle_ready_exists(run) || !run.intake.held.empty() || !run.intake.printed_unmarked.empty() ||
      spool_may_have_pending(run)) {
    return {};
  }
  // The pulse file's lock is held meanwhile, so a line is printed only when
  // the output takes it at once; from the first that it would not, the
  // alarms wait for the drain, in their order.
  return [&run, &early](const SpooledAlarm& alarm) {
    if (early.stopped) return;
    auto lines = render_event_lines(run.options.murl_id, run.options.murl_id, alarm.body);
    std::size_t bytes = 0;
    for (const std::string& line : lines) bytes += line.size() + 1;
    if (!platform::standard_output_takes_at_once(bytes)) {
      early.stopped = true;
      return;
    }
    if (early.printed == 0) remove_idle_ready(run);
    const auto outcome = print_and_mark(run, lines, {alarm.row_id}, std::nullopt);
    if (outcome != OutputOutcome::written) {
      early.stopped = true;
      early.output_failure = outcome;
      return;
    }
    ++early.printed;
  };
}

// The alarms printed ahead were one batch: their rows leave the waiting set
// now, and the agent is idle again, or the run ends as after any batch.
Step finish_early_alarms(ListenerRun& run, const EarlyAlarms& early) {
  if (early.printed == 0 && !early.output_failure) return std::nullopt;
  (void)mark_printed(run, {});  // retried before the next batch is read
  if (early.output_failure) return end_on_output(run, *early.output_failure);
  return finish_batch(run);
}

}  // namespace

Step fire_alarms_after_wait(ListenerRun& run) {
  trace("[POLL-DEBUG] calling drain_due_into_cache with {} entries", run.alarms.entries.size());
  // Setting up the early print looks at the marker and the spool: only
  // worth it in a pass that fires.
  const std::int64_t now = unix_now_seconds();
  const bool any_due = std::any_of(run.alarms.entries.begin(), run.alarms.entries.end(),
                                   [&](const PulseEntry& entry) { return entry.epoch <= now; });
  EarlyAlarms early;
  const SpooledAlarmHook print_early =
      any_due ? early_alarm_printer(run, early) : SpooledAlarmHook{};
  std::uint64_t fired = 0;
  {
    // An early alarm's row and the mark of its line go through one
    // connection, where every operation opens the spool otherwise.
    std::optional<KeptSpool::Hold> hold;
    if (print_early) hold.emplace(run.intake.spool);
    fired = drain_due_into_cache(run.alarms, run.options.murl_id, run.paths.pulse_file,
                                 &run.intake.spool, print_early);
  }
  if (fired > 0) start_spool_deadline_if_busy(run);
  return finish_early_alarms(run, early);
}

Step drain_at_start_up(ListenerRun& run) {
  auto batch = read_batch(run);  // a failure is ignored
  if (!batch || batch->rows.empty()) return std::nullopt;
  mark_perch_busy(run.paths.info);
  remove_idle_ready(run);
  note_start_up_backlog(run, *batch);
  // One batch after the other, each marked once printed, until the spool
  // is empty or cannot be read; the main cycle goes on from there.
  for (;;) {
    if (const auto outcome = print_batch(run, *batch); outcome != OutputOutcome::written) {
      return end_on_output(run, outcome);
    }
    if (!batch->more) break;
    batch = read_batch(run);
    if (!batch) break;
  }
  if (run.options.single_delivery) return ListenerEnding::exit_with(kExitOk);
  return std::nullopt;
}

Step bind_at_start_up(ListenerRun& run) {
  const auto interval = std::chrono::milliseconds(std::min(run.options.poll_ms, kMaxPollMs));
  // The row says whether this listener is strict, for murl list.
  auto endpoint = bind_endpoint(run.options.murl_id, interval,
                                run.options.strict_peers ? kPeersStrict : kPeersOpen);
  if (!endpoint) {
    warn(fmt::format("Failed to bind: {}", endpoint.error()));
    return ListenerEnding::exit_with(kExitFailure);
  }
  run.intake.endpoint.emplace(std::move(*endpoint));
  return std::nullopt;
}

Step check_spool_deadline(ListenerRun& run) {
  if (!run.intake.spool_deadline) return std::nullopt;
  if (idle_ready_exists(run)) {
    run.intake.spool_deadline.reset();
    return std::nullopt;
  }
  // Asked at every pass while the agent is busy: whether anything waits,
  // from its first row, not how much (each row counted is read to its end).
  const auto pending = any_pending(run.intake.spool);
  const bool waiting = pending ? *pending : true;  // a failed look counts as one
  if (!waiting && run.intake.held.empty()) {
    run.intake.spool_deadline.reset();
    return std::nullopt;
  }
  if (Clock::now() < *run.intake.spool_deadline) return std::nullopt;
  note(kMarkOk, fmt::format("TIMEOUT:{} (5m spool timeout, delivering)", run.options.murl_id));
  auto batch = read_batch(run);
  // Held messages are delivered even when the spool cannot be read.
  if (!batch && run.intake.held.empty()) {
    if (run.options.single_delivery) {
      remove_idle_ready(run);
      close_run_endpoint(run);
      return ListenerEnding::returned();
    }
    run.intake.spool_deadline.reset();
    return std::nullopt;
  }
  return deliver_batch(run, batch);
}

bool spool_has_more_for_idle_agent(ListenerRun& run) {
  return run.intake.spool_has_more && idle_ready_exists(run);
}

WaitOutcome wait_and_receive(ListenerRun& run, Clock::time_point deadline) {
  const std::vector<platform::WaitHandle> wake = wait_handles(run);
  if (!run.intake.endpoint) {
    const auto waited =
        platform::wait_for_input(nullptr, {}, platform::wait_ms_until(deadline), wake);
    look_at_watches(run, waited.woken);
    return {};
  }
  bool woken = false;
  auto incoming = run.intake.endpoint->accept(deadline, wake, &woken);
  // The watches' news is taken as soon as the wait ends, before anything is
  // looked at again: whatever changes from here on ends the next wait.
  look_at_watches(run, woken);
  if (auto notice = run.intake.endpoint->take_notice()) warn(*notice);
  if (!incoming) return {};
  auto received = admit(run, std::move(*incoming));
  if (!received) return {};
  if (idle_ready_exists(run)) {
    // Nothing is read when nothing can be waiting.
    auto queued =
        spool_may_have_pending(run) ? read_batch(run) : std::optional<SpoolBatch>(SpoolBatch{});
    // The received messages come last, after everything that waited.
    run.intake.held.push_back(std::move(*received));
    take_ready_frames(run);
    return {deliver_batch(run, queued), true};
  }
  // Held messages go first, so that a later message never overtakes them;
  // while some are still held, the new one waits behind them.
  retry_held(run);
  if (!run.intake.held.empty() || !spool_received(run, *received)) {
    // Keep it rather than lose it; later passes retry the spool.
    run.intake.held.push_back(std::move(*received));
  }
  start_spool_deadline_if_busy(run);
  return {};
}

Step deliver_when_idle(ListenerRun& run, const WaitOutcome& wait) {
  // The wait has just delivered everything, and looked at the spool on the
  // way: what came since is seen at the next pass.
  const bool delivered_all = wait.delivered && run.intake.held.empty() &&
                             run.intake.printed_unmarked.empty() && !run.intake.spool_has_more;
  retry_held(run);
  if (delivered_all) return std::nullopt;
  if (!idle_ready_exists(run)) return std::nullopt;
  // An idle pass reads the spool only when something can be waiting there.
  if (run.intake.held.empty() && run.intake.printed_unmarked.empty() &&
      !spool_may_have_pending(run)) {
    run.intake.spool_deadline.reset();
    return std::nullopt;
  }
  auto batch = read_batch(run);
  // The agent is idle: what is held goes out even when the spool fails.
  if (!batch && run.intake.held.empty()) return std::nullopt;
  if (batch && batch->rows.empty() && run.intake.held.empty()) {
    run.intake.spool_deadline.reset();
    return std::nullopt;
  }
  return deliver_batch(run, batch);
}

bool spool_may_have_pending(ListenerRun& run) {
  if (run.watch.dirs.watching() && !run.watch.owed.spool && run.intake.spool.found_quiet()) {
    return false;
  }
  // Cleared before the look: a change during it is news for the next one.
  run.watch.owed.spool = false;
  return run.intake.spool.may_have_pending();
}

bool idle_ready_exists(ListenerRun& run) {
  if (run.markers.idle_ready_owed) return true;
  if (run.markers.idle_ready_known && run.watch.dirs.watching()) {
    return *run.markers.idle_ready_known;
  }
  const bool there = entry_exists(run.paths.idle_ready);
  // Any change after this look is news that the next look at the watches
  // takes.
  if (run.watch.dirs.watching()) run.markers.idle_ready_known = there;
  return there;
}

namespace {

// Shows the marker by linking the kept file in under its name, so that the
// file system allocates nothing for it at each batch; the kept file is
// written first where it is missing. Where no link can be made (a file
// system without links), the marker is written as a file of its own. The
// perch is not created: without it nothing is written. Something already
// at the marker's name counts as the marker.
bool show_idle_ready(ListenerRun& run) {
  const RunPaths& paths = run.paths;
  auto ec = platform::link_file(paths.idle_ready_kept, paths.idle_ready);
  if (ec && ec != std::errc::file_exists && !entry_exists(paths.idle_ready_kept) &&
      write_listener_file(paths.idle_ready_kept, "")) {
    ec = platform::link_file(paths.idle_ready_kept, paths.idle_ready);
  }
  if (!ec) note_own_marker_change(run, platform::DirectoryWatch::EntryChange::came);
  if (!ec || ec == std::errc::file_exists) {
    run.markers.idle_ready_known = true;
    return true;
  }
  // A file of its own comes by a rename, whose news is someone else's to
  // the watches: the marker is looked at again after it.
  run.markers.idle_ready_known.reset();
  return write_listener_file(paths.idle_ready, "");
}

}  // namespace

void touch_idle_ready(ListenerRun& run) {
  // A marker that could not be shown is owed like any other failed write.
  run.markers.idle_ready_owed = !show_idle_ready(run);
}

void remove_idle_ready(ListenerRun& run) {
  run.markers.idle_ready_owed = false;
  // Only a file: a directory in the way is left alone (and still counts).
  const std::error_code ec = platform::remove_file(run.paths.idle_ready);
  if (!ec) note_own_marker_change(run, platform::DirectoryWatch::EntryChange::went);
  if (!ec || ec == std::errc::no_such_file_or_directory) {
    run.markers.idle_ready_known = false;
  } else {
    run.markers.idle_ready_known.reset();
  }
}

void retry_failed_markers(ListenerRun& run) {
  if (run.markers.idle_ready_owed) touch_idle_ready(run);
  if (run.markers.status_owed && write_status_file(run.paths.perch, *run.markers.status_owed)) {
    run.markers.status_owed.reset();
  }
}

void start_spool_deadline_if_busy(ListenerRun& run) {
  if (run.intake.spool_deadline || idle_ready_exists(run)) return;
  run.intake.spool_deadline = Clock::now() + run.options.spool_timeout;
}

void close_run_endpoint(ListenerRun& run) { end_intake(run, /*mark_busy=*/true); }

void withdraw_run_endpoint(ListenerRun& run) { end_intake(run, /*mark_busy=*/false); }

ListenerEnding terminate_run(ListenerRun& run) {
  withdraw_run_endpoint(run);
  note(kMarkStop, fmt::format("TERMINATED:{}", run.options.murl_id));
  return ListenerEnding::exit_with(kExitOk);
}

}  // namespace kiv
