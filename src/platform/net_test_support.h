#pragma once

#include <chrono>
#include <string>

#include "platform/net.h"

namespace kiv::testing {

/// Both ends of one loopback connection, without deadlines.
struct SocketPair {
  platform::Socket client;
  platform::Socket server;
};

/// Connects a fresh loopback listener to itself; throws when that fails.
SocketPair connect_pair();

/// What the stream yields up to its end or its first error.
std::string read_to_end(ByteStream& stream);

/// Waits at most `timeout_ms` (negative counts as 0) for a connection to
/// accept. False on time-out and on error.
bool wait_readable(const platform::TcpListener& listener, int timeout_ms);

/// The deadline `ms` milliseconds from now.
platform::Deadline deadline_in(std::chrono::milliseconds ms);

}  // namespace kiv::testing
