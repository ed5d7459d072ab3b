#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "common/env_text.h"
#include "common/exit_codes.h"
#include "common/info_record.h"
#include "common/kept_spool.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "murl/alarm_firing.h"
#include "murl/console.h"
#include "murl/events.h"
#include "murl/listener_run.h"

namespace kiv {
namespace {
using Clock = std::chrono::steady_clock;

// "a, b" of the distinct non-empty senders in byte order, or "anonymous".
std::string senders_text(const std::vector<DrainedMessage>& messages) {
  std::set<std::string> senders;
  for (const auto& m : messages) {
    if (!m.from_id.empty()) senders.insert(m.from_id);
  }
  if (senders.empty()) return "anonymous";
  return fmt::format("{}", fmt::join(senders, ", "));
}

void deliver_texts(const ListenerRun& run, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    const ReplyTo message = split_reply_to(text);
    deliver_event(run.murl_id, message.from_id, message.body);
  }
}

// Received messages that the spool could not take, delivered in their turn;
// each sender learns that its message was printed.
void deliver_held(ListenerRun& run) {
  for (HeldMessage& m : run.held) {
    deliver_event(run.murl_id, m.from_id, m.body);
    acknowledge(m.answer);
  }
  run.held.clear();
}

// Puts the held messages into the spool again, in order. The first one it
// still refuses stops the retry, so that no later one overtakes it.
void retry_held(ListenerRun& run) {
  std::size_t spooled = 0;
  while (spooled < run.held.size()) {
    HeldMessage& m = run.held[spooled];
    if (!enqueue_message(run.spool, m.from_id, m.body)) break;
    acknowledge(m.answer);
    ++spooled;
  }
  run.held.erase(run.held.begin(), run.held.begin() + static_cast<std::ptrdiff_t>(spooled));
}

// The end of a delivered batch: either the run ends (single delivery) or the
// agent is marked idle again.
Step finish_batch(ListenerRun& run) {
  if (run.single_delivery) {
    close_run_endpoint(run);
    return ListenerEnding::returned();
  }
  run.spool_deadline.reset();
  touch_idle_ready(run.murl_id);
  return std::nullopt;
}

// One batch for an idle agent: what the spool gave (if it could be read),
// then the held messages; the agent is busy while it is printed.
Step deliver_batch(ListenerRun& run, const Result<std::vector<std::string>, StoreError>& drained) {
  remove_idle_ready(run.murl_id);
  if (drained) deliver_texts(run, *drained);
  deliver_held(run);
  return finish_batch(run);
}

// One warn line per refused connection, but at most one a second: a flood of
// strangers' connections must not flood the console. The line names no
// content, which nobody vouches for.
void note_refusal(ListenerRun& run) {
  constexpr auto kRefusalNoteEvery = std::chrono::seconds(1);
  const auto now = Clock::now();
  if (run.refusal_noted && now - *run.refusal_noted < kRefusalNoteEvery) {
    ++run.refusals_unnoted;
    return;
  }
  const std::string more =
      run.refusals_unnoted > 0 ? fmt::format(" (and {} more)", run.refusals_unnoted) : "";
  warn(
      fmt::format("REFUSED:{} a frame from a local process that did not prove it is this "
                  "user's (strict peers){}",
                  run.murl_id, more));
  run.refusal_noted = now;
  run.refusals_unnoted = 0;
}

}  // namespace

Step drain_at_start_up(ListenerRun& run) {
  auto drained = drain_messages_timed(run.spool);
  if (!drained || drained->empty()) return std::nullopt;  // a failure is ignored
  mark_perch_busy(run.info);
  remove_idle_ready(run.murl_id);
  if (drained->size() > 1) {
    note(kMarkOk, fmt::format("DRAIN:{} queued messages (senders: {})", drained->size(),
                              senders_text(*drained)));
  }
  for (const DrainedMessage& m : *drained) deliver_event(run.murl_id, m.from_id, m.body);
  if (run.single_delivery) return ListenerEnding::exit_with(kExitOk);
  return std::nullopt;
}

Step bind_at_start_up(ListenerRun& run) {
  const auto interval = std::chrono::milliseconds(std::min(run.poll_ms, kMaxPollMs));
  // The row says whether this listener is strict, for murl list.
  run.strict_peers = non_empty_text_env(kStrictPeersVariable).has_value();
  auto endpoint =
      bind_endpoint(run.murl_id, interval, run.strict_peers ? kPeersStrict : kPeersOpen);
  if (!endpoint) {
    warn(fmt::format("Failed to bind: {}", endpoint.error()));
    return ListenerEnding::exit_with(kExitFailure);
  }
  run.endpoint.emplace(std::move(*endpoint));
  const std::string murl_id = run.murl_id;
  set_peer_policy(*run.endpoint, PeerPolicy{run.strict_peers, [murl_id](std::string_view from,
                                                                        std::string_view body) {
                                              return body_of_unproven(murl_id, from, body);
                                            }});
  return std::nullopt;
}

Step check_spool_deadline(ListenerRun& run) {
  if (!run.spool_deadline) return std::nullopt;
  if (idle_ready_exists(run.murl_id)) {
    run.spool_deadline.reset();
    return std::nullopt;
  }
  const auto pending = count_pending(run.spool);
  const std::int64_t n = pending ? *pending : 1;  // a failed count counts as one
  if (n == 0 && run.held.empty()) {
    run.spool_deadline.reset();
    return std::nullopt;
  }
  if (Clock::now() < *run.spool_deadline) return std::nullopt;
  note(kMarkOk, fmt::format("TIMEOUT:{} (5m spool timeout, delivering)", run.murl_id));
  auto drained = drain_messages(run.spool);
  // Held messages are delivered even when the spool cannot be read.
  if (!drained && run.held.empty()) {
    if (run.single_delivery) {
      remove_idle_ready(run.murl_id);
      close_run_endpoint(run);
      return ListenerEnding::returned();
    }
    run.spool_deadline.reset();
    return std::nullopt;
  }
  return deliver_batch(run, drained);
}

Step wait_and_receive(ListenerRun& run, Clock::time_point deadline) {
  if (!run.endpoint) {
    std::this_thread::sleep_until(deadline);
    return std::nullopt;
  }
  auto incoming = accept_incoming(*run.endpoint, deadline);
  if (!incoming) return std::nullopt;
  if (run.strict_peers && !incoming->proven) {
    refuse(incoming->answer);
    note_refusal(run);
    return std::nullopt;
  }
  ReplyTo received = split_reply_to(incoming->payload);
  if (!incoming->proven)
    received.body = body_of_unproven(run.murl_id, received.from_id, received.body);
  if (idle_ready_exists(run.murl_id)) {
    const auto queued =
        run.spool.may_have_pending()
            ? drain_messages(run.spool)
            : Result<std::vector<std::string>, StoreError>(std::vector<std::string>{});
    // The received message comes last, after everything that waited.
    run.held.push_back({received.from_id, received.body, std::move(incoming->answer)});
    return deliver_batch(run, queued);
  }
  // Held messages go first, so that a later message never overtakes them;
  // while some are still held, the new one waits behind them.
  retry_held(run);
  if (run.held.empty() && enqueue_message(run.spool, received.from_id, received.body)) {
    acknowledge(incoming->answer);
  } else {
    // Keep it rather than lose it; later passes retry the spool.
    run.held.push_back({received.from_id, received.body, std::move(incoming->answer)});
  }
  if (!run.spool_deadline) run.spool_deadline = Clock::now() + run.spool_timeout;
  return std::nullopt;
}

Step deliver_when_idle(ListenerRun& run) {
  retry_held(run);
  if (!idle_ready_exists(run.murl_id)) return std::nullopt;
  // An idle pass reads the spool only when something can be waiting there.
  if (run.held.empty() && !run.spool.may_have_pending()) {
    run.spool_deadline.reset();
    return std::nullopt;
  }
  auto drained = drain_messages(run.spool);
  // The agent is idle: what is held goes out even when the spool fails.
  if (!drained && run.held.empty()) return std::nullopt;
  if (drained && drained->empty() && run.held.empty()) {
    run.spool_deadline.reset();
    return std::nullopt;
  }
  return deliver_batch(run, drained);
}

// At an ending the held messages get one last try at the spool, ahead of
// the frames still queued on the socket, so that the next start finds them.
void close_run_endpoint(ListenerRun& run) {
  retry_held(run);
  if (run.endpoint) close_endpoint(*run.endpoint);
}

void withdraw_run_endpoint(ListenerRun& run) {
  retry_held(run);
  if (run.endpoint) unregister_endpoint(*run.endpoint);
}

}  // namespace kiv
