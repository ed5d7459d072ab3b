#include "common/delivery.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/murlery.h"
#include "common/process_tree.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/relay.h"
#include "common/spool.h"
#include "common/text.h"
#include "platform/file_watch.h"
#include "platform/net.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

// A listener that was killed leaves its row behind: whether `pid` names a
// process that is gone, whose row then goes. The row goes only while it still
// names the process found dead: a listener that has registered again under
// the id meanwhile keeps its new row.
bool removed_as_dead(std::string_view to_id, std::optional<std::uint32_t> pid,
                     const fs::path& murlery) {
  if (!pid || is_process_alive(*pid)) return false;
  ignore_result(remove_agent_if_pid(to_id, *pid, murlery));
  return true;
}

void remove_row_if_dead(std::string_view to_id, const fs::path& murlery) {
  if (const auto pid = lookup_agent_pid(to_id, murlery))
    (void)removed_as_dead(to_id, *pid, murlery);
}

// Whether the listener's answer says that it holds the message. A row with a
// token wants the code over this connection's nonce, which only the process
// that wrote the row can make; a row without one is a listener that answers
// nothing, whose close after the whole frame is all it ever says.
bool answer_confirms(const Result<std::string, IoError>& answer, const AgentRow& row,
                     const AnswerKey& key) {
  if (!answer) return false;  // a reset, or no answer in time
  if (!row.token) return answer->empty();
  return acknowledges(*answer, *row.token, key);
}

// The challenge opening: ask, take the challenge, then the proof and the
// frame in one write. What the listener answers then is checked against the
// returned key; none when the exchange broke before the frame went out.
std::optional<AnswerKey> send_challenged(platform::Socket& connection, const AgentRow& row,
                                         std::string_view from_id, std::string_view body,
                                         const std::optional<std::string>& message_id) {
  // What no listener takes is not asked for a challenge either.
  if (!frame_can_carry(from_id, body)) return std::nullopt;
  if (message_id && !is_valid_message_id(*message_id)) return std::nullopt;
  if (!write_all(connection, kChallengeMagic)) return std::nullopt;
  connection.set_deadline(std::chrono::steady_clock::now() + kDeliveryAnswerTimeout);
  const auto line = read_answer(connection);
  if (!line) return std::nullopt;
  const auto challenge = parse_challenge(*line);
  if (!challenge) return std::nullopt;  // a refusal, or not the listener of the row
  connection.set_deadline(std::chrono::steady_clock::now() + kDeliveryWriteTimeout);
  const std::string nonce = random_hex_token();
  auto key =
      write_challenge_reply(connection, {*row.token, nonce, *challenge, message_id}, from_id, body);
  if (!key) return std::nullopt;
  return std::move(key).value();
}

// How a direct send ended.
enum class DirectOutcome {
  confirmed,  // the recipient said it holds the message
  not_taken,  // no whole frame went out, or the recipient refused it
  unknown,    // the whole frame went out, and no answer said yes or no
};

// A direct send's end, with the receipt of a confirmed one where the
// listener named it.
struct DirectSend {
  DirectOutcome outcome;
  std::optional<Receipt> receipt;
};

// How the answer to a whole frame ends the send. Only an explicit refusal
// says that the listener let the message go; silence, a reset or a wrong
// answer may come from a listener that took it and was stopped, killed or
// held up by its spool before it answered.
DirectSend judge_answer(const Result<std::string, IoError>& answer, const AgentRow& row,
                        const AnswerKey& key) {
  if (answer_confirms(answer, row, key)) {
    return {DirectOutcome::confirmed,
            row.token ? acknowledged_receipt(*answer, *row.token, key) : std::nullopt};
  }
  if (answer && *answer == kRefusal) return {DirectOutcome::not_taken, std::nullopt};
  return {DirectOutcome::unknown, std::nullopt};
}

// Whether the recipient confirmed the message. The writers refuse a
// payload that no listener would accept (too long, not UTF-8) before writing
// a byte, and a listener that is stopped, killed or not the one registered
// never confirms, so nothing but `confirmed` means that the message is safe.
DirectSend send_direct(std::string_view to_id, std::string_view from_id, std::string_view body,
                       const std::optional<std::string>& message_id, const fs::path& murlery) {
  // A registry that cannot be read sends the message to the spool, as an id
  // without a row does.
  const auto found = lookup_agent(to_id, murlery);
  if (!found || !*found) return {DirectOutcome::not_taken, std::nullopt};
  const AgentRow* row = &**found;
  // Whoever holds the port of a dead listener now is not the recipient.
  if (removed_as_dead(to_id, row->pid, murlery)) return {DirectOutcome::not_taken, std::nullopt};
  auto connection = platform::connect_with_timeout(row->address, kDeliveryConnectTimeout);
  if (!connection) {
    // invalid_data: the address does not parse, so nothing was tried.
    if (connection.error().kind != IoErrorKind::invalid_data) remove_row_if_dead(to_id, murlery);
    return {DirectOutcome::not_taken, std::nullopt};
  }
  connection->set_deadline(std::chrono::steady_clock::now() + kDeliveryWriteTimeout);
  // Each listener gets the opening its row says it reads: one of an older
  // kind gets exactly the frame it knows.
  AnswerKey key;
  if (row->token && row->opening == kOpeningChallenge) {
    auto sent = send_challenged(*connection, *row, from_id, body, message_id);
    if (!sent) return {DirectOutcome::not_taken, std::nullopt};
    key = std::move(*sent);
  } else if (row->token) {
    const std::string nonce = random_hex_token();
    if (!write_proven_frame(*connection, *row->token, nonce, from_id, body))
      return {DirectOutcome::not_taken, std::nullopt};
    key = AnswerKey{Opening::proven, nonce};
  } else if (!write_frame(*connection, from_id, body)) {
    return {DirectOutcome::not_taken, std::nullopt};
  }
  connection->set_deadline(std::chrono::steady_clock::now() + kDeliveryAnswerTimeout);
  return judge_answer(read_answer(*connection), *row, key);
}

// The spool holds text only. Bytes that are not UTF-8, which no frame can
// carry either, are kept as U+FFFD there rather than losing the message.
// With its message id, so that a listener that took the frame after all
// prints the message once, and a second send of one id stores nothing.
Result<Insertion, StoreError> spool_message(std::string_view to_id, std::string_view from_id,
                                            std::string_view body,
                                            const std::optional<std::string>& message_id,
                                            const fs::path& murlery) {
  if (is_valid_utf8(from_id) && is_valid_utf8(body)) {
    return enqueue_message(to_id, from_id, body, message_id, murlery);
  }
  return enqueue_message(to_id, utf8_lossy(from_id), utf8_lossy(body), message_id, murlery);
}

}  // namespace

Result<Delivery, std::string> deliver_with_receipt(std::string_view to_id, std::string_view from_id,
                                                   std::string_view body,
                                                   const std::optional<std::string>& given_id) {
  // An id that names a fired alarm is nobody's to give (a relayed message
  // may carry one from another machine): the message goes without it.
  const std::optional<std::string> message_id =
      given_id && is_alarm_message_id(*given_id) ? std::nullopt : given_id;
  // An agent on another machine is reached through the local bridge, which
  // takes the message into its spool: stored, it counts as relayed.
  if (const auto remote = parse_remote_address(to_id)) {
    if (auto queued = relay_message(*remote, from_id, body, message_id.value_or("")); !queued) {
      return Err(queued.error());
    }
    return Delivery{DeliveryOutcome::relayed, std::nullopt};
  }
  const fs::path murlery = murlery_dir();
  const DirectSend direct = send_direct(to_id, from_id, body, message_id, murlery);
  if (direct.outcome == DirectOutcome::confirmed) {
    return Delivery{DeliveryOutcome::direct, direct.receipt};
  }
  if (auto queued = spool_message(to_id, from_id, body, message_id, murlery); !queued) {
    // The listener may have read the frame: saying that the message went
    // nowhere would make a retry print it twice.
    if (direct.outcome == DirectOutcome::unknown) {
      return Delivery{DeliveryOutcome::unconfirmed, std::nullopt};
    }
    return Err(to_string(queued.error()));
  }
  return Delivery{DeliveryOutcome::spooled, std::nullopt};
}

Result<DeliveryOutcome, std::string> try_deliver_message(
    std::string_view to_id, std::string_view from_id, std::string_view body,
    const std::optional<std::string>& message_id) {
  auto delivered = deliver_with_receipt(to_id, from_id, body, message_id);
  if (!delivered) return Err(std::move(delivered).error());
  return delivered->outcome;
}

bool wait_until_printed(std::string_view to_id, std::string_view message_id,
                        std::chrono::steady_clock::time_point deadline) {
  // The longest between two looks where the system tells no writes.
  constexpr auto kLookEvery = std::chrono::milliseconds(100);
  const fs::path murlery = murlery_dir();
  auto spool = open_spool(to_id, murlery);
  if (!spool) return false;
  // The connection stays open, which keeps the spool's log in place for
  // the watch: the listener's marks and records are written there first.
  const fs::path log = spool_log_in(perch_in(murlery, to_id));
  platform::FileWriteWatch watch = platform::FileWriteWatch::start(log);
  for (;;) {
    const auto state = find_message_id(*spool, message_id);
    if (state && *state == MessageIdState::delivered) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    (void)watch.wait_for_write(std::min<std::chrono::milliseconds>(left, kLookEvery));
    if (!watch.watching()) watch = platform::FileWriteWatch::start(log);
  }
}

void deliver_message(std::string_view to_id, std::string_view from_id, std::string_view body) {
  ignore_result(try_deliver_message(to_id, from_id, body));
}

}  // namespace kiv
