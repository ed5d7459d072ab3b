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

// The opening `head` (magic, nonce and what follows it; empty for a plain
// frame), then the frame.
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

}  // namespace

std::string frame_payload(std::string_view from_id, std::string_view body) {
  std::string payload;
  payload.reserve(payload_size(from_id, body));
  append_payload(payload, from_id, body);
  return payload;
}

// The writer checks what a reader would refuse: a frame that no listener
// accepts must not count as delivered, so the sender falls back to the spool.
// Length and payload go out in one buffer, one write in the usual case.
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

std::string code_over(std::string_view context, std::string_view token, std::string_view nonce) {
  const platform::Mac mac = platform::hmac_sha256(token, std::string(context) + std::string(nonce));
  return hex_of(mac.data(), mac.size());
}

// `size` lower-case hex digits, or invalid_data naming `what`.
Result<std::string, IoError> read_hex(ByteStream& stream, std::size_t size, std::string_view what) {
  std::string text(size, '\0');
  if (auto got = read_exact(stream, text.data(), text.size()); !got) return Err(got.error());
  if (!is_lower_hex(text)) {
    return Err(IoError{IoErrorKind::invalid_data, "malformed " + std::string(what)});
  }
  return text;
}

}  // namespace

Result<void, IoError> write_answered_frame(ByteStream& stream, std::string_view nonce,
                                           std::string_view from_id, std::string_view body) {
  return write_opened_frame(stream, std::string(kAnsweredMagic) + std::string(nonce), from_id,
                            body);
}

Result<void, IoError> write_proven_frame(ByteStream& stream, std::string_view token,
                                         std::string_view nonce, std::string_view from_id,
                                         std::string_view body) {
  return write_opened_frame(
      stream,
      std::string(kProvenMagic) + std::string(nonce) + code_over(kProofContext, token, nonce),
      from_id, body);
}

Result<Request, IoError> read_request(ByteStream& stream) {
  char prefix[kLengthBytes];
  if (auto got = read_exact(stream, prefix, kLengthBytes); !got) return Err(got.error());
  Request request;
  const std::string_view opening(prefix, kLengthBytes);
  const bool proven = opening == kProvenMagic;
  if (proven || opening == kAnsweredMagic) {
    auto nonce = read_hex(stream, kNonceChars, "nonce");
    if (!nonce) return Err(std::move(nonce).error());
    request.nonce = std::move(*nonce);
    if (proven) {
      auto proof = read_hex(stream, kProofChars, "proof");
      if (!proof) return Err(std::move(proof).error());
      request.proof = std::move(*proof);
    }
    if (auto got = read_exact(stream, prefix, kLengthBytes); !got) return Err(got.error());
  }
  auto payload = read_frame_after(stream, prefix);
  if (!payload) return Err(std::move(payload).error());
  request.payload = std::move(*payload);
  return request;
}

std::string random_hex_token() {
  std::uint8_t bytes[kTokenChars / 2];
  platform::fill_random(bytes, sizeof bytes);
  return hex_of(bytes, sizeof bytes);
}

std::string acknowledgement(std::string_view token, const std::optional<std::string>& nonce) {
  if (!nonce) return "ACK\n";
  return "ACK " + code_over(kAckContext, token, *nonce) + "\n";
}

bool proves_sender(const Request& request, std::string_view token) {
  if (!request.nonce || !request.proof || token.empty()) return false;
  return equal_in_constant_time(*request.proof, code_over(kProofContext, token, *request.nonce));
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
