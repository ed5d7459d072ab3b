#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/protocol.h"

namespace kiv {

// Delivery hands one message to another listener: one frame straight to its
// published endpoint when that can be reached, else one row in its spool,
// never both.

/// How long a sender waits for the recipient's endpoint to take the
/// connection.
inline constexpr std::chrono::seconds kDeliveryConnectTimeout{2};

/// How long a sender waits for the recipient to take the whole frame.
inline constexpr std::chrono::seconds kDeliveryWriteTimeout{5};

/// How long a sender waits, after its frame, for the recipient's answer. As
/// long as the spool's busy time-out, so that a listener that waits out a
/// busy spool for the message can still answer in time.
inline constexpr std::chrono::seconds kDeliveryAnswerTimeout{5};

/// Which way a message went: to the listener, into its spool, or (for an
/// agent on another machine, "<id>@<host>") into the local bridge's spool;
/// or unconfirmed: the whole frame went to the listener, which neither
/// confirmed nor refused it, and the spool failed, so the listener may or
/// may not print it (a retry with the same message id is safe).
enum class DeliveryOutcome { direct, spooled, relayed, unconfirmed };

/// Sends `body` from `from_id` (empty: no sender) to listener `to_id`: a
/// frame to its registered endpoint, else into its spool. Direct means that
/// the listener acknowledged the message (with the code of the row's token),
/// or, for a row without a token (a listener that predates answers), that it
/// closed the connection after the frame without a word. A refusal, a reset,
/// a wrong answer or none within kDeliveryAnswerTimeout sends the message to
/// the spool, with `message_id`, so that a listener that was only slow
/// prints it once. A registry row whose process is gone is removed before
/// anything is tried, as is one whose endpoint cannot be reached and whose
/// process is gone then. The error tells why the message could be neither
/// sent nor spooled: then it is lost. `message_id` is the sender's id of the
/// message (none: the message has none), by which a listener tells a
/// message it has printed already, and a spool a copy it holds already; one
/// that is_alarm_message_id is left out.
Result<DeliveryOutcome, std::string> try_deliver_message(
    std::string_view to_id, std::string_view from_id, std::string_view body,
    const std::optional<std::string>& message_id = std::nullopt);

/// A delivery's outcome and, for a direct one, the receipt that the
/// listener's acknowledgement named: printed (its agent has the message) or
/// stored (it waits in the listener's spool). None where no listener named
/// one (a spooled or relayed message, or a listener of an earlier version).
struct Delivery {
  DeliveryOutcome outcome;
  std::optional<Receipt> receipt;
};

/// try_deliver_message, with the receipt.
Result<Delivery, std::string> deliver_with_receipt(
    std::string_view to_id, std::string_view from_id, std::string_view body,
    const std::optional<std::string>& message_id = std::nullopt);

/// Waits until the listener of the local id `to_id` has printed the message
/// `message_id` to its agent (the spool says so: its row was marked
/// delivered, or the listener recorded it as printed from its frame), at
/// most until `deadline`. Looks again at each write to the spool's log
/// (where the system tells of them) and at least every 100 ms. False when
/// the deadline came first, or the spool cannot be read.
bool wait_until_printed(std::string_view to_id, std::string_view message_id,
                        std::chrono::steady_clock::time_point deadline);

/// try_deliver_message without a report.
void deliver_message(std::string_view to_id, std::string_view from_id, std::string_view body);

}  // namespace kiv
