#pragma once

// Relay: the local half of messages to agents on other machines. A message
// to "<id>@<host>" goes into the spool of the local bridge's identity
// (kBridgeId), which publishes it; a message from another machine comes out
// of the bridge as an ordinary delivery. This module knows the envelope that
// both halves share and nothing of how the bridge carries it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv {

/// The identity under which the local bridge keeps its perch and its spool
/// of messages waiting to be published. No listener can take it: it holds
/// the "@" that marks an address on another machine.
inline constexpr std::string_view kBridgeId = "@bridge";

/// The longest host name, in bytes.
inline constexpr std::size_t kMaxHostBytes = 64;

/// An agent on another machine: its id there and the machine's host name.
struct RemoteAddress {
  std::string id;
  std::string host;
  bool operator==(const RemoteAddress&) const = default;
};

/// Why `host` cannot name a machine (empty when it can): 1 to kMaxHostBytes
/// ASCII letters, digits, "-" and "_", so that it is one token of a subject.
std::string host_name_problem(std::string_view host);

/// The remote address that `to` names ("<id>@<host>", split at the last
/// "@", both halves valid), or none for a local id.
std::optional<RemoteAddress> parse_remote_address(std::string_view to);

/// One message as the bridges carry it between machines.
struct RelayEnvelope {
  std::string to;          // the recipient's id on the receiving machine
  std::string to_host;     // the receiving machine
  std::string from;        // the sender's id on the sending machine (may be empty)
  std::string from_host;   // the sending machine (empty while queued there)
  std::string message_id;  // unique per message; the receivers' duplicate check
  std::string body;
  bool operator==(const RelayEnvelope&) const = default;
};

/// The envelope as compact JSON, and back. Reading refuses (with the reason)
/// anything that is not an object with the fields as text.
std::string envelope_to_json(const RelayEnvelope& envelope);
Result<RelayEnvelope, std::string> envelope_from_json(std::string_view text);

/// What the receiving bridge sends back to the sending machine once the
/// message `message_id` has been printed or stored there: until then the
/// sending bridge keeps the message and publishes it again now and then.
struct RelayReceipt {
  std::string message_id;
  std::string host;  // the machine that delivered it
  bool operator==(const RelayReceipt&) const = default;
};

/// The receipt as compact JSON, and back: none for a text that is no
/// receipt (an envelope, for one).
std::string receipt_to_json(const RelayReceipt& receipt);
std::optional<RelayReceipt> receipt_from_json(std::string_view text);

/// The sender as the recipient's agent sees it: "<from>@<from_host>", so
/// that its reply goes back the same way; empty when the message names no
/// sender.
std::string relayed_sender(const RelayEnvelope& envelope);

/// What a running bridge tells in its perch's status file: the machine's
/// name, the server it is connected to (none while it is not; a password
/// never), whether it proves who it is, and how many messages wait in its
/// spool, not yet confirmed by the receiving machines (none when it could not
/// count them), and since when the oldest of them waits (epoch seconds).
struct BridgeStatus {
  std::string host;
  std::optional<std::string> server;
  bool authenticated = false;
  std::optional<std::int64_t> backlog;
  std::optional<std::int64_t> oldest;
  bool operator==(const BridgeStatus&) const = default;
};

/// The status file's text, one line, and back (none for another text).
std::string bridge_status_text(const BridgeStatus& status);
std::optional<BridgeStatus> parse_bridge_status(std::string_view text);

/// Queues `body` from `from_id` for the agent at `to` in the local bridge's
/// spool, with `message_id` (a fresh one when empty). The error says why
/// the message could not be stored: then it is lost.
Result<void, std::string> relay_message(const RemoteAddress& to, std::string_view from_id,
                                        std::string_view body, std::string_view message_id = {});

}  // namespace kiv
