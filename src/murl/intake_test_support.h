// intake_test_support: what the tests of the listener's message intake share,
// senders and views of the spool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

namespace kiv::testing {

/// The safety net of every listener child: it ends by itself this long after
/// start.
inline constexpr int kChildSafetyNetSecs = 30;

/// A connection to the endpoint that the registry names for `id`.
platform::Socket connect_to(const std::string& id);

/// Writes all of `bytes`, or throws.
void write_bytes(platform::Socket& socket, std::string_view bytes);

/// Whether the listener closed the connection: it does so once it has read
/// the frame (or given up on it) and answered.
bool closed_by_peer(platform::Socket& socket);

/// One message as a sender writes it: connect, one frame, close. The user's
/// own senders prove themselves with the row's token, as murl send does, so
/// that EVENT text they send is shown as it is.
void send_message(const std::string& id, std::string_view from, std::string_view body);

/// A frame as every sender version can write it, for a listener that nobody
/// serves meanwhile: it is read when the test runs the listener's step.
void send_plain(const std::string& id, std::string_view from, std::string_view body);

/// Returns once the listener has handled every message sent before.
void await_handled(const std::string& id);

/// The EVENT line of a message.
std::string msg_event_line(std::string_view from, std::string_view body);

/// The bodies of the spool rows of `id` not yet delivered, in order.
std::vector<std::string> undelivered_bodies(const std::string& id);

/// The spool file of `id`.
std::filesystem::path spool_file(const std::string& id);

/// The spool refuses every new row, as a full disk or a damaged file does,
/// until it takes them again. A trigger does it while the listener holds the
/// file open, where Windows would refuse to remove the file.
void refuse_spool_rows(const std::string& id);
void take_spool_rows_again(const std::string& id);

void write_idle_ready(const std::string& id);

/// Queues `n` numbered messages without a sender for `id`, each `size` bytes
/// or so, in one transaction, as a busy producer would.
std::vector<std::string> queue_numbered(const std::string& id, std::size_t n,
                                        std::size_t size = 20);

/// The EVENT lines of messages without a sender.
std::vector<std::string> lines_for(const std::vector<std::string>& bodies);

}  // namespace kiv::testing
