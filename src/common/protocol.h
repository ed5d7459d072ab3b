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

/// Writes the opening `head` (magic, nonce and what follows it; empty for a
/// plain frame), then the frame as write_frame does, in one buffer.
Result<void, IoError> write_opened_frame(ByteStream& stream, std::string_view head,
                                         std::string_view from_id, std::string_view body);

/// Writes one frame and flushes the stream. A payload over kMaxFrameBytes or
/// not valid UTF-8 is refused (invalid_data) before any byte is written;
/// write_zero when the stream takes nothing; other stream errors as they came.
Result<void, IoError> write_frame(ByteStream& stream, std::string_view from_id,
                                  std::string_view body);

/// Whether write_frame would send this message: its payload is at most
/// kMaxFrameBytes and valid UTF-8.
bool frame_can_carry(std::string_view from_id, std::string_view body);

/// Reads one frame and returns its payload as it arrived, reading nothing
/// past it. invalid_data for a length over kMaxFrameBytes (no payload byte is
/// read then) or a payload that is not valid UTF-8; unexpected_eof when the
/// stream ends inside the frame; other stream errors (timed_out at the
/// stream's deadline) as they came.
Result<std::string, IoError> read_frame(ByteStream& stream);

// The answer. A listener answers every frame once it has printed it or
// stored it in its own spool: a sender that waits for the answer then knows
// that the message is safe. A sender that writes and closes at once never
// reads it.
//
// The opening. A sender that knows the listener's per-run token (from the
// registry row, which only the user can read) proves it, and learns that the
// listener holds its message, in one exchange on the connection:
//
//   sender:   "KIVC"
//   listener: "CHALLENGE " + 32 hex digits of fresh random bytes + "\n"
//   sender:   nonce (32 hex digits of fresh random bytes)
//             one byte: the length of the message id (0: none), then the id
//             proof (64 hex digits)
//             the frame (4-byte length, payload)
//   listener: "ACK stored " or "ACK printed ", 64 hex digits, "\n"
//             (or kRefusal)
//
// The proof is a code under the token over the nonce, the challenge, the id
// and a digest of the payload; the acknowledgement is a code under the token
// over the same bytes with a label of its own for each receipt. So a proof
// is good for one connection and one payload only (the challenge is never
// given twice, and the next run has another token), and an acknowledgement
// cannot be made from a proof seen on the way. The token itself never
// travels.
//
// Openings of earlier senders are still read: kAnsweredMagic and a nonce,
// whose acknowledgement is "ACK " + a code over the nonce; and
// kProvenMagic, a nonce and a code over the nonce alone, which anyone who
// saw one could replay, so that it proves nothing any more. A plain frame is
// answered "ACK\n".

/// What a sender of the challenge opening writes first. As a length it is
/// far over kMaxFrameBytes, as are the other openings, so no frame begins
/// with one.
inline constexpr std::string_view kChallengeMagic = "KIVC";

/// The listener's answer to kChallengeMagic: this, kChallengeChars hex
/// digits and a line feed.
inline constexpr std::string_view kChallengePrefix = "CHALLENGE ";
inline constexpr std::size_t kChallengeChars = 32;

/// An earlier sender's opening that waits for an answer: then the nonce.
inline constexpr std::string_view kAnsweredMagic = "KIVA";

/// An earlier sender's opening with a code over its nonce alone; it counts
/// as unproven.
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

/// How a connection opened.
enum class Opening {
  plain,      // a frame alone
  answered,   // kAnsweredMagic and a nonce
  proven,     // kProvenMagic, a nonce and a code over it (replayable)
  challenge,  // kChallengeMagic: the exchange above
};

/// What an acknowledgement says the listener did with the message.
enum class Receipt { stored, printed };

/// The receipt's word in an acknowledgement: "stored" or "printed".
std::string_view receipt_word(Receipt receipt);

/// A frame as a listener received it, with what its opening carried.
struct Request {
  std::string payload;
  Opening opening = Opening::plain;
  std::optional<std::string> nonce;  // none for a plain frame
  std::optional<std::string> proof;  // the sender's code, as it came
  /// The sender's id of the message (none from a sender that names none):
  /// 32 lower-case hex digits when the sender made it up, or the caller's
  /// key, printable, at most kMaxMessageIdBytes.
  std::optional<std::string> message_id;
  /// The challenge this connection was given (challenge openings only).
  std::optional<std::string> challenge;
};

/// Whether `id` may be a message id: 1 to kMaxMessageIdBytes bytes of UTF-8
/// text without control characters.
bool is_valid_message_id(std::string_view id);

/// How the message ids of fired alarms begin: the listener gives them to the
/// rows of its own alarms, and a row of such an id says that the alarm has
/// fired. No sender may give one (see is_alarm_message_id).
inline constexpr std::string_view kAlarmMessageIdPrefix = "alarm:";

/// Whether `id` begins as the ids of fired alarms do. A sender's id that
/// does is never stored or kept as the message's id (nor refused: the
/// message goes on without it), or a message could pass for a fired alarm,
/// keep the alarm itself from firing and make a cancel say it fired.
bool is_alarm_message_id(std::string_view id);

/// Writes kProvenMagic, `nonce`, the earlier form of a proof under `token`,
/// then the frame as write_frame does, in one buffer.
Result<void, IoError> write_proven_frame(ByteStream& stream, std::string_view token,
                                         std::string_view nonce, std::string_view from_id,
                                         std::string_view body);

/// What a challenge opening's sender sends once it has the challenge.
struct ChallengeReply {
  std::string_view token;
  std::string_view nonce;
  std::string_view challenge;
  const std::optional<std::string>& message_id;
};

/// What a listener needs to acknowledge a request: its opening, and the
/// bytes its codes cover.
struct AnswerKey {
  Opening opening = Opening::plain;
  std::string covered;  // the nonce, or all that a challenge proof covers
};

/// Writes, after the challenge came: the nonce, the message id, the proof
/// and the frame, in one buffer, and returns the key of the answer to
/// expect. A frame that no listener would take (too long, not UTF-8) or an
/// id that is not valid is refused (invalid_data) before any byte is
/// written.
Result<AnswerKey, IoError> write_challenge_reply(ByteStream& stream, const ChallengeReply& reply,
                                                 std::string_view from_id, std::string_view body);

/// The challenge of a listener's kChallengePrefix line, or none when
/// `line` is not one.
std::optional<std::string> parse_challenge(std::string_view line);

/// The line that gives a connection its challenge.
std::string challenge_line(std::string_view challenge);

/// Reads one request from bytes as they come, never taking a byte past it,
/// so that a caller can feed it whatever a connection has without waiting.
class RequestReader {
 public:
  /// How many bytes the reader takes now: more would reach past the
  /// request. 0 once it is complete or has failed.
  std::size_t wanted() const;
  /// Takes `size` bytes, at most wanted().
  void take(const char* data, std::size_t size);
  /// The stream ended: the request is incomplete (unexpected_eof).
  void end_of_stream();
  /// Whether the opening asked for a challenge that it has not been given.
  /// It takes nothing more until challenge_given.
  bool challenge_wanted() const { return state_ == State::challenge; }
  /// Records the challenge that the connection was sent.
  void challenge_given(std::string challenge);

  bool complete() const { return state_ == State::complete; }
  const std::optional<IoError>& error() const { return error_; }
  /// The request, once complete (moved out).
  Request request() { return std::move(request_); }
  /// The bytes taken so far.
  std::size_t taken() const { return taken_; }

 private:
  enum class State {
    magic,
    challenge,
    nonce,
    id_length,
    id,
    proof,
    length,
    payload,
    complete,
    failed
  };
  void fail(IoError error);
  void field_done();

  State state_ = State::magic;
  std::string field_;  // the bytes of the field being read
  std::size_t field_size_ = 4;
  std::size_t payload_size_ = 0;
  std::size_t taken_ = 0;
  Request request_;
  std::optional<IoError> error_;
};

/// Reads a request: a plain frame or one of the openings. When the opening
/// asks for a challenge, `challenge` is written to the stream as its line
/// (an empty one fails the read with invalid_data). Besides the errors of
/// read_frame: invalid_data for a nonce, proof or id that breaks its form.
Result<Request, IoError> read_request(ByteStream& stream, std::string_view challenge = {});

/// kNonceChars (or kTokenChars, kChallengeChars) lower-case hex digits of
/// fresh random bytes.
std::string random_hex_token();

/// The key of `request`.
AnswerKey answer_key(const Request& request);

/// The acknowledgement of a request under `token`: "ACK\n" for a plain
/// frame; "ACK " + a code over the nonce for the earlier openings; "ACK " +
/// the receipt + " " + its code for a challenge opening.
std::string acknowledgement(std::string_view token, const AnswerKey& key,
                            Receipt receipt = Receipt::stored);

/// Whether `request` carries the proof of a sender that holds `token`: only
/// a challenge opening can.
bool proves_sender(const Request& request, std::string_view token);
/// The same with the request's answer_key made already, which reads the
/// whole payload once.
bool proves_sender(const Request& request, std::string_view token, const AnswerKey& key);

/// Whether `answer` is an acknowledgement of `key` under `token`, of either
/// receipt.
bool acknowledges(std::string_view answer, std::string_view token, const AnswerKey& key);

/// Which receipt `answer` gives for `key` under `token`: printed or stored
/// for a good acknowledgement of a challenge opening; none for anything else
/// (a wrong code, a refusal, or an earlier opening, whose acknowledgement
/// names no receipt).
std::optional<Receipt> acknowledged_receipt(std::string_view answer, std::string_view token,
                                            const AnswerKey& key);

/// Reads what a listener answered: up to and including the first line feed,
/// at most kMaxAnswerBytes, or what came before the end of the stream.
Result<std::string, IoError> read_answer(ByteStream& stream);

}  // namespace kiv
