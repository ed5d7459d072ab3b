#pragma once

#include <cstddef>
#include <optional>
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

// The answer. A listener answers every frame once it has printed it or
// stored it in its own spool: a sender that waits for the answer then knows
// that the message is safe. A sender that writes and closes at once never
// reads it. A sender that knows the listener's per-run token (from the
// registry row, which only the user can read) opens its connection with
// kAnsweredMagic and a fresh random nonce before the frame; the listener's
// acknowledgement then carries a code over that nonce that only a holder of
// the token can make, so a process that took over a dead listener's port
// cannot fake it, and an answer seen once is no good for another nonce. The
// token itself never travels.

/// What an answered connection sends in place of a frame's length: as a
/// length it is far over kMaxFrameBytes, so no frame begins with it.
inline constexpr std::string_view kAnsweredMagic = "KIVA";

/// The same for an answered connection whose sender also proves that it can
/// read the listener's registry row (only the listener's own user can): the
/// nonce is followed by kProofChars hex digits of a code over it under the
/// token. No other process can make one, and none ever sees one but the
/// listener, so it cannot be replayed either.
inline constexpr std::string_view kProvenMagic = "KIVP";
inline constexpr std::size_t kProofChars = 64;

/// The length of a nonce and of a token: hexadecimal digits of 16 random bytes.
inline constexpr std::size_t kNonceChars = 32;
inline constexpr std::size_t kTokenChars = 32;

/// The longest message id a sender may give.
inline constexpr std::size_t kMaxMessageIdBytes = 128;

/// What a listener writes when it gives up on a frame it has read.
inline constexpr std::string_view kRefusal = "REFUSED\n";

/// The longest answer a sender reads.
inline constexpr std::size_t kMaxAnswerBytes = 96;

/// A frame as a listener received it, with the nonce of an answered
/// connection (none for a plain frame).
struct Request {
  std::string payload;
  std::optional<std::string> nonce;
  std::optional<std::string> proof;  // a proven connection's code, as it came
  /// The sender's id of the message (none from a sender that names none):
  /// 32 lower-case hex digits when the sender made it up, or the caller's
  /// key, printable, at most kMaxMessageIdBytes.
  std::optional<std::string> message_id;
};

/// Writes kAnsweredMagic and `nonce` (kNonceChars), then the frame as
/// write_frame does, in one buffer.
Result<void, IoError> write_answered_frame(ByteStream& stream, std::string_view nonce,
                                           std::string_view from_id, std::string_view body);

/// Writes kProvenMagic, `nonce`, the sender's proof under `token`, then the
/// frame as write_frame does, in one buffer.
Result<void, IoError> write_proven_frame(ByteStream& stream, std::string_view token,
                                         std::string_view nonce, std::string_view from_id,
                                         std::string_view body);

/// Reads a plain frame, an answered one or a proven one. Besides the errors
/// of read_frame: invalid_data for a nonce or a proof that is not lower-case
/// hex digits of its length.
Result<Request, IoError> read_request(ByteStream& stream);

/// kNonceChars (or kTokenChars) lower-case hex digits of fresh random bytes.
std::string random_hex_token();

/// The acknowledgement of a request: "ACK " + the hex code over its nonce
/// under `token` + line feed; "ACK" + line feed for a plain frame.
std::string acknowledgement(std::string_view token, const std::optional<std::string>& nonce);

/// Whether `request` carries the proof of a sender that holds `token`.
bool proves_sender(const Request& request, std::string_view token);

/// Reads what a listener answered: up to and including the first line feed,
/// at most kMaxAnswerBytes, or what came before the end of the stream.
Result<std::string, IoError> read_answer(ByteStream& stream);

}  // namespace kiv
