#pragma once

// How the tests, their peer helper and the proof benchmark speak to a
// listener as its peers do: the frame of the senders of earlier versions,
// which this version never sends, and the challenge opening as murl send
// makes it, with its bytes kept to be played again.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_stream.h"
#include "base/error.h"
#include "base/result.h"

namespace kiv::testing {

/// Bytes written to memory: what a sender would send. Reads give the end of
/// the stream.
struct SentBytes final : ByteStream {
  std::string bytes;
  Result<std::size_t, IoError> read(char*, std::size_t) override { return std::size_t{0}; }
  Result<std::size_t, IoError> write(const char* data, std::size_t size) override {
    bytes.append(data, size);
    return size;
  }
};

/// Writes kAnsweredMagic and `nonce` (kNonceChars), then the frame as
/// write_frame does, in one buffer.
Result<void, IoError> write_answered_frame(ByteStream& stream, std::string_view nonce,
                                           std::string_view from_id, std::string_view body);

/// Sends one message on `connection` through the challenge opening, proven
/// with `token` as murl send proves it: asks for the challenge, then writes
/// the proof and the frame at once. Gives those bytes (all that followed the
/// challenge, for a replay), or what went wrong.
Result<std::string, std::string> send_through_challenge(
    ByteStream& connection, std::string_view token, const std::optional<std::string>& message_id,
    std::string_view from_id, std::string_view body);

}  // namespace kiv::testing
