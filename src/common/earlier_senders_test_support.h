#pragma once

// What senders of earlier versions wrote and this version never sends: the
// tests, their peer helper and the proof benchmark write it to check that a
// listener still reads it.

#include <string_view>

#include "base/byte_stream.h"
#include "base/error.h"
#include "base/result.h"

namespace kiv::testing {

/// Writes kAnsweredMagic and `nonce` (kNonceChars), then the frame as
/// write_frame does, in one buffer.
Result<void, IoError> write_answered_frame(ByteStream& stream, std::string_view nonce,
                                           std::string_view from_id, std::string_view body);

}  // namespace kiv::testing
