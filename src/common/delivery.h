#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv {

// Delivery hands one message to another listener: one frame straight to its
// published endpoint when that can be reached, else one row in its spool,
// never both.

/// How long a sender waits for the recipient's endpoint to take the
/// connection.
inline constexpr std::chrono::seconds kDeliveryConnectTimeout{2};

/// How long a sender waits for the recipient to take the whole frame.
inline constexpr std::chrono::seconds kDeliveryWriteTimeout{5};

/// Which way a message went.
enum class DeliveryOutcome { direct, spooled };

/// Sends `body` from `from_id` (empty: no sender) to listener `to_id`: a
/// frame to its registered endpoint, else into its spool. A registry row
/// whose endpoint cannot be reached and whose process is gone is removed.
/// The error tells why the message could be neither sent nor spooled: then
/// it is lost.
Result<DeliveryOutcome, std::string> try_deliver_message(std::string_view to_id,
                                                         std::string_view from_id,
                                                         std::string_view body);

/// try_deliver_message without a report.
void deliver_message(std::string_view to_id, std::string_view from_id, std::string_view body);

}  // namespace kiv
