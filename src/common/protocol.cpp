#include "common/protocol.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "common/text.h"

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
  const std::size_t length = payload_size(from_id, body);
  if (length > kMaxFrameBytes) return Err(too_large(length));
  std::string frame;
  frame.reserve(kLengthBytes + length);
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xFF);
  append_payload(frame, from_id, body);
  if (auto problem = utf8_problem(std::string_view(frame).substr(kLengthBytes))) {
    return Err(std::move(*problem));
  }
  if (auto written = write_all(stream, frame); !written) return written;
  return stream.flush();
}

// The length is checked before the buffer is allocated, so a hostile prefix
// can never make the listener reserve more than kMaxFrameBytes.
Result<std::string, IoError> read_frame(ByteStream& stream) {
  unsigned char prefix[kLengthBytes];
  if (auto got = read_exact(stream, reinterpret_cast<char*>(prefix), kLengthBytes); !got) {
    return Err(got.error());
  }
  std::uint64_t length = 0;
  for (unsigned char byte : prefix) length = (length << 8) | byte;
  if (length > kMaxFrameBytes) return Err(too_large(length));
  std::string payload(static_cast<std::size_t>(length), '\0');
  if (auto got = read_exact(stream, payload.data(), payload.size()); !got) {
    return Err(got.error());
  }
  if (auto problem = utf8_problem(payload)) return Err(std::move(*problem));
  return payload;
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
