#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/byte_stream.h"
#include "base/error.h"
#include "base/result.h"

namespace kiv {

// One connection carries one frame: a 4-byte big-endian payload length, then
// the payload, UTF-8 text without terminator.

/// The longest payload a frame may carry (16 MiB); one byte more is refused.
inline constexpr std::size_t kMaxFrameBytes = 16777216;

/// The first line of a message text that names its sender: this prefix, then
/// the sender id.
inline constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";

/// The payload of a message: the body and a line feed, after the line
/// kReplyToPrefix + `from_id` when `from_id` is not empty.
std::string frame_payload(std::string_view from_id, std::string_view body);

/// A message text with its sender header taken off.
struct ReplyTo {
  std::string from_id;  // empty when the text names no sender
  std::string body;     // without trailing line feeds
};

/// Splits a "__REPLY_TO__:<id>\n<body>" text; a text without that header is
/// all body. Trailing line feeds of the body are removed.
ReplyTo split_reply_to(std::string_view text);

/// Writes one frame and flushes the stream. A payload over kMaxFrameBytes or
/// not valid UTF-8 is refused (invalid_data) before any byte is written;
/// write_zero when the stream takes nothing; other stream errors as they came.
Result<void, IoError> write_frame(ByteStream& stream, std::string_view from_id,
                                  std::string_view body);

/// Reads one frame and returns its payload as it arrived, reading nothing
/// past it. invalid_data for a length over kMaxFrameBytes (no payload byte is
/// read then) or a payload that is not valid UTF-8; unexpected_eof when the
/// stream ends inside the frame; other stream errors (timed_out at the
/// stream's deadline) as they came.
Result<std::string, IoError> read_frame(ByteStream& stream);

}  // namespace kiv
