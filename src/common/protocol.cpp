#include "common/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/text.h"
#include "platform/crypto.h"

namespace kiv {
namespace {

constexpr std::size_t kLengthBytes = 4;

// Both follow the payload layout: optional header line, body, line feed.
std::size_t payload_size(std::string_view from_id, std::string_view body) {
  const std::size_t header = from_id.empty() ? 0 : kReplyToPrefix.size() + from_id.size() + 1;
  return header + body.size() + 1;
}

void append_payload(std::string& out, std::string_view from_id, std::string_view body) {
  if (!from_id.empty()) {
    out += kReplyToPrefix;
    out += from_id;
    out += '\n';
  }
  out += body;
  out += '\n';
}

IoError too_large(std::uint64_t length) {
  return {IoErrorKind::invalid_data, fmt::format("Message too large: {} bytes", length)};
}

// The one check of the payload's bytes, shared by writer and reader.
std::optional<IoError> utf8_problem(std::string_view payload) {
  const std::size_t bad = find_invalid_utf8(payload);
  if (bad == std::string_view::npos) return std::nullopt;
  return IoError{IoErrorKind::invalid_data,
                 fmt::format("invalid UTF-8 sequence at byte {} of the payload", bad)};
}

// The length in 4 big-endian bytes, then the payload.
void append_frame(std::string& out, std::size_t length, std::string_view from_id,
                  std::string_view body) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  append_payload(out, from_id, body);
}

// The domains of the two codes: a code made for one purpose with the same
// token can never pass for the other (a listener's acknowledgement for a
// sender's proof, say).
constexpr std::string_view kAckContext = "kiv-ack\n";
constexpr std::string_view kProofContext = "kiv-proof\n";

// Compares without stopping at the first difference, so that how long a
// wrong proof takes to refuse tells nothing about the right one.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return differ == 0;
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string hex_of(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string frame_payload(std::string_view from_id, std::string_view body) {
  std::string payload;
  payload.reserve(payload_size(from_id, body));
  append_payload(payload, from_id, body);
  return payload;
}

bool frame_can_carry(std::string_view from_id, std::string_view body) {
  return payload_size(from_id, body) <= kMaxFrameBytes && is_valid_utf8(from_id) &&
         is_valid_utf8(body);
}

// The writer checks what a reader would refuse: a frame that no listener
// accepts must not count as delivered, so the sender falls back to the spool.
// Length and payload go out in one buffer, one write in the usual case.
Result<void, IoError> write_opened_frame(ByteStream& stream, std::string_view head,
                                         std::string_view from_id, std::string_view body) {
  const std::size_t length = payload_size(from_id, body);
  if (length > kMaxFrameBytes) return Err(too_large(length));
  std::string bytes;
  bytes.reserve(head.size() + kLengthBytes + length);
  bytes += head;
  append_frame(bytes, length, from_id, body);
  if (auto problem = utf8_problem(std::string_view(bytes).substr(bytes.size() - length))) {
    return Err(std::move(*problem));
  }
  if (auto written = write_all(stream, bytes); !written) return written;
  return stream.flush();
}

Result<void, IoError> write_frame(ByteStream& stream, std::string_view from_id,
                                  std::string_view body) {
  return write_opened_frame(stream, {}, from_id, body);
}

namespace {

// The payload buffer grows as bytes arrive: it starts at this size, which
// holds most messages whole, and each later step at most doubles it. A peer
// that announces a long frame and sends little then costs the listener
// about what it sent, not what it announced, while the longest frame is
// still read in a dozen steps.
constexpr std::size_t kFirstPayloadStep = 4 * 1024;

// The rest of a frame whose 4 length bytes were read already. The length is
// checked before any payload byte is read, so a hostile prefix can never make
// the listener reserve more than kMaxFrameBytes.
Result<std::string, IoError> read_frame_after(ByteStream& stream, const char* prefix) {
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < kLengthBytes; ++i) {
    length = (length << 8) | static_cast<unsigned char>(prefix[i]);
  }
  if (length > kMaxFrameBytes) return Err(too_large(length));
  const auto total = static_cast<std::size_t>(length);
  std::string payload;
  while (payload.size() < total) {
    const std::size_t start = payload.size();
    const std::size_t step = std::min(total - start, std::max(kFirstPayloadStep, start));
    payload.resize(start + step);
    if (auto got = read_exact(stream, payload.data() + start, step); !got) {
      return Err(got.error());
    }
  }
  if (auto problem = utf8_problem(payload)) return Err(std::move(*problem));
  return payload;
}

}  // namespace

Result<std::string, IoError> read_frame(ByteStream& stream) {
  char prefix[kLengthBytes];
  if (auto got = read_exact(stream, prefix, kLengthBytes); !got) return Err(got.error());
  return read_frame_after(stream, prefix);
}

namespace {

std::string code_over(std::string_view context, std::string_view token, std::string_view covered) {
  const platform::Mac mac =
      platform::hmac_sha256(token, std::string(context) + std::string(covered));
  return hex_of(mac.data(), mac.size());
}

// The labels of the challenge opening's codes: the proof and each receipt's
// acknowledgement cover the same bytes, so only the label keeps one from
// passing for another (a proof reflected as an acknowledgement, say).
constexpr std::string_view kChallengeProofContext = "kiv-challenge-proof\n";
constexpr std::string_view kStoredAckContext = "kiv-ack-stored\n";
constexpr std::string_view kPrintedAckContext = "kiv-ack-printed\n";

// A digest of the payload for the codes, so that a listener keeps a few
// bytes per owed answer rather than the payload. The key is public: this is
// a hash, whose secret part is the token of the codes over it.
constexpr std::string_view kPayloadDigestKey = "kiv-payload-digest";

// What a challenge opening's codes cover: the nonce, the challenge, the
// id's length and the id, and the payload's digest. Every part but the last
// has its length fixed or given first, so no two requests cover the same
// bytes.
std::string challenge_covered(std::string_view nonce, std::string_view challenge,
                              const std::optional<std::string>& message_id,
                              std::string_view payload) {
  const platform::Mac digest = platform::hmac_sha256(kPayloadDigestKey, payload);
  const std::string_view id = message_id ? std::string_view(*message_id) : std::string_view();
  std::string covered;
  covered.reserve(nonce.size() + challenge.size() + 1 + id.size() + digest.size());
  covered += nonce;
  covered += challenge;
  covered += static_cast<char>(id.size());
  covered += id;
  covered.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return covered;
}

std::string_view ack_context(Receipt receipt) {
  return receipt == Receipt::printed ? kPrintedAckContext : kStoredAckContext;
}

IoError malformed(std::string_view what) {
  return IoError{IoErrorKind::invalid_data, "malformed " + std::string(what)};
}

// The most a blocking read of a request takes in one call.
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

std::string_view receipt_word(Receipt receipt) {
  return receipt == Receipt::printed ? "printed" : "stored";
}

bool is_valid_message_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxMessageIdBytes) return false;
  if (find_invalid_utf8(id) != std::string_view::npos) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) < 0xA0) {
      return false;
    }
  }
  return true;
}

bool is_alarm_message_id(std::string_view id) { return id.starts_with(kAlarmMessageIdPrefix); }

Result<void, IoError> write_proven_frame(ByteStream& stream, std::string_view token,
                                         std::string_view nonce, std::string_view from_id,
                                         std::string_view body) {
  return write_opened_frame(
      stream,
      std::string(kProvenMagic) + std::string(nonce) + code_over(kProofContext, token, nonce),
      from_id, body);
}

Result<AnswerKey, IoError> write_challenge_reply(ByteStream& stream, const ChallengeReply& reply,
                                                 std::string_view from_id, std::string_view body) {
  if (reply.message_id && !is_valid_message_id(*reply.message_id)) {
    return Err(malformed("message id"));
  }
  const std::string payload = frame_payload(from_id, body);
  AnswerKey key{Opening::challenge,
                challenge_covered(reply.nonce, reply.challenge, reply.message_id, payload)};
  std::string head(reply.nonce);
  const std::string_view id = reply.message_id ? std::string_view(*reply.message_id) : "";
  head += static_cast<char>(id.size());
  head += id;
  head += code_over(kChallengeProofContext, reply.token, key.covered);
  if (auto written = write_opened_frame(stream, head, from_id, body); !written) {
    return Err(written.error());
  }
  return key;
}

std::string challenge_line(std::string_view challenge) {
  return std::string(kChallengePrefix) + std::string(challenge) + "\n";
}

std::optional<std::string> parse_challenge(std::string_view line) {
  if (!line.starts_with(kChallengePrefix) || !line.ends_with('\n')) return std::nullopt;
  const std::string_view hex = line.substr(kChallengePrefix.size(), kChallengeChars);
  if (line.size() != kChallengePrefix.size() + kChallengeChars + 1 || !is_lower_hex(hex)) {
    return std::nullopt;
  }
  return std::string(hex);
}

std::size_t RequestReader::wanted() const {
  switch (state_) {
    case State::challenge:
    case State::complete:
    case State::failed:
      return 0;
    case State::payload:
      return payload_size_ - field_.size();
    default:
      return field_size_ - field_.size();
  }
}

void RequestReader::take(const char* data, std::size_t size) {
  while (size > 0 && wanted() > 0) {
    const std::size_t n = std::min(size, wanted());
    field_.append(data, n);
    taken_ += n;
    data += n;
    size -= n;
    if (wanted() == 0) field_done();
  }
}

void RequestReader::end_of_stream() {
  if (state_ == State::complete || state_ == State::failed) return;
  fail(IoError{IoErrorKind::unexpected_eof, "the stream ended inside the request"});
}

void RequestReader::challenge_given(std::string challenge) {
  if (state_ != State::challenge) return;
  request_.challenge = std::move(challenge);
  state_ = State::nonce;
  field_size_ = kNonceChars;
}

void RequestReader::fail(IoError error) {
  state_ = State::failed;
  error_ = std::move(error);
  field_.clear();
}

// Each field, once whole, says which one follows it.
void RequestReader::field_done() {
  std::string field = std::move(field_);
  field_.clear();
  const auto next = [this](State state, std::size_t size) {
    state_ = state;
    field_size_ = size;
  };
  switch (state_) {
    case State::magic:
      if (field == kChallengeMagic) {
        request_.opening = Opening::challenge;
        state_ = State::challenge;
      } else if (field == kAnsweredMagic || field == kProvenMagic) {
        request_.opening = field == kProvenMagic ? Opening::proven : Opening::answered;
        next(State::nonce, kNonceChars);
      } else {
        field_ = std::move(field);  // the length of a plain frame
        state_ = State::length;
        field_done();
      }
      return;
    case State::nonce:
      if (!is_lower_hex(field)) return fail(malformed("nonce"));
      request_.nonce = std::move(field);
      if (request_.opening == Opening::challenge) return next(State::id_length, 1);
      if (request_.opening == Opening::proven) return next(State::proof, kProofChars);
      return next(State::length, kLengthBytes);
    case State::id_length: {
      const auto size = static_cast<unsigned char>(field[0]);
      if (size > kMaxMessageIdBytes) return fail(malformed("message id"));
      if (size == 0) return next(State::proof, kProofChars);
      return next(State::id, size);
    }
    case State::id:
      if (!is_valid_message_id(field)) return fail(malformed("message id"));
      request_.message_id = std::move(field);
      return next(State::proof, kProofChars);
    case State::proof:
      if (!is_lower_hex(field)) return fail(malformed("proof"));
      request_.proof = std::move(field);
      return next(State::length, kLengthBytes);
    case State::length: {
      std::uint64_t length = 0;
      for (char c : field) length = (length << 8) | static_cast<unsigned char>(c);
      if (length > kMaxFrameBytes) return fail(too_large(length));
      payload_size_ = static_cast<std::size_t>(length);
      state_ = State::payload;
      if (payload_size_ == 0) field_done();
      return;
    }
    case State::payload:
      if (auto problem = utf8_problem(field)) return fail(std::move(*problem));
      request_.payload = std::move(field);
      state_ = State::complete;
      return;
    default:
      return;
  }
}

Result<Request, IoError> read_request(ByteStream& stream, std::string_view challenge) {
  RequestReader reader;
  std::string buffer;
  while (!reader.complete() && !reader.error()) {
    if (reader.challenge_wanted()) {
      if (challenge.empty()) return Err(IoError{IoErrorKind::invalid_data, "no challenge to give"});
      if (auto sent = write_all(stream, challenge_line(challenge)); !sent) return Err(sent.error());
      if (auto flushed = stream.flush(); !flushed) return Err(flushed.error());
      reader.challenge_given(std::string(challenge));
      continue;
    }
    buffer.resize(std::min(reader.wanted(), kReadChunk));
    auto got = stream.read(buffer.data(), buffer.size());
    if (!got) return Err(std::move(got).error());
    if (*got == 0) {
      reader.end_of_stream();
    } else {
      reader.take(buffer.data(), *got);
    }
  }
  if (reader.error()) return Err(*reader.error());
  return reader.request();
}

std::string random_hex_token() {
  std::uint8_t bytes[kTokenChars / 2];
  platform::fill_random(bytes, sizeof bytes);
  return hex_of(bytes, sizeof bytes);
}

AnswerKey answer_key(const Request& request) {
  if (request.opening == Opening::challenge && request.nonce && request.challenge) {
    return {Opening::challenge, challenge_covered(*request.nonce, *request.challenge,
                                                  request.message_id, request.payload)};
  }
  if (request.opening == Opening::plain || !request.nonce) return {};
  return {request.opening, *request.nonce};
}

std::string acknowledgement(std::string_view token, const AnswerKey& key, Receipt receipt) {
  switch (key.opening) {
    case Opening::plain:
      return "ACK\n";
    case Opening::answered:
    case Opening::proven:
      return "ACK " + code_over(kAckContext, token, key.covered) + "\n";
    case Opening::challenge:
      break;
  }
  return fmt::format("ACK {} {}\n", receipt_word(receipt),
                     code_over(ack_context(receipt), token, key.covered));
}

bool acknowledges(std::string_view answer, std::string_view token, const AnswerKey& key) {
  if (key.opening != Opening::challenge) return answer == acknowledgement(token, key);
  return acknowledged_receipt(answer, token, key).has_value();
}

std::optional<Receipt> acknowledged_receipt(std::string_view answer, std::string_view token,
                                            const AnswerKey& key) {
  if (key.opening != Opening::challenge) return std::nullopt;
  for (const Receipt receipt : {Receipt::printed, Receipt::stored}) {
    if (equal_in_constant_time(answer, acknowledgement(token, key, receipt))) return receipt;
  }
  return std::nullopt;
}

bool proves_sender(const Request& request, std::string_view token) {
  return proves_sender(request, token, answer_key(request));
}

bool proves_sender(const Request& request, std::string_view token, const AnswerKey& key) {
  if (request.opening != Opening::challenge || token.empty()) return false;
  if (!request.nonce || !request.proof || !request.challenge) return false;
  if (key.opening != Opening::challenge) return false;
  return equal_in_constant_time(*request.proof,
                                code_over(kChallengeProofContext, token, key.covered));
}

Result<std::string, IoError> read_answer(ByteStream& stream) {
  std::string answer;
  char buffer[kMaxAnswerBytes];
  while (answer.size() < kMaxAnswerBytes && !answer.ends_with('\n')) {
    auto got = stream.read(buffer, kMaxAnswerBytes - answer.size());
    if (!got) return Err(std::move(got).error());
    if (*got == 0) break;
    answer.append(buffer, *got);
  }
  if (const auto end = answer.find('\n'); end != std::string::npos) answer.resize(end + 1);
  return answer;
}

ReplyTo split_reply_to(std::string_view text) {
  ReplyTo out;
  std::string_view body = text;
  if (text.starts_with(kReplyToPrefix)) {
    const std::string_view rest = text.substr(kReplyToPrefix.size());
    if (const auto line_end = rest.find('\n'); line_end != std::string_view::npos) {
      out.from_id = std::string(rest.substr(0, line_end));
      body = rest.substr(line_end + 1);
    }
  }
  while (body.ends_with('\n')) body.remove_suffix(1);
  out.body = std::string(body);
  return out;
}

}  // namespace kiv
