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

/// The deadline `ms` milliseconds from now.
platform::Deadline deadline_in(std::chrono::milliseconds ms);

}  // namespace kiv::testing
