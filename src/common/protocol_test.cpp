#include "common/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "platform/net_test_support.h"
#include "platform/platform_test_support.h"

namespace kiv {
namespace {
using namespace std::chrono_literals;
using testing::connect_pair;
using testing::deadline_in;
using testing::read_to_end;

// Bytes in memory: reads take from `input` (at most `chunk` at a time) and
// count what they took; writes go to `output` up to `capacity`.
struct MemoryStream final : ByteStream {
  std::string input;
  std::size_t consumed = 0;
  std::size_t chunk = SIZE_MAX;
  std::string output;
  std::size_t capacity = SIZE_MAX;
  std::optional<IoError> write_error;
  int flushes = 0;

  Result<std::size_t, IoError> read(char* data, std::size_t size) override {
    const std::size_t n = std::min({size, chunk, input.size() - consumed});
    std::memcpy(data, input.data() + consumed, n);
    consumed += n;
    return n;
  }
  Result<std::size_t, IoError> write(const char* data, std::size_t size) override {
    if (write_error) return Err(*write_error);
    const std::size_t n = std::min({size, chunk, capacity - output.size()});
    output.append(data, n);
    return n;
  }
  Result<void, IoError> flush() override {
    ++flushes;
    return {};
  }
};

std::string length_prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string frame_of(std::string_view payload) {
  return length_prefix(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

const std::string kLargest(kMaxFrameBytes, 'a');

struct WriteCase {
  const char* name;
  std::string from_id;
  std::string body;
  std::string frame;
};

TEST(WriteFrame, LaysOutLengthAndPayload) {
  const WriteCase cases[] = {
      {"empty", "", "", std::string("\0\0\0\x01\n", 5)},
      {"sender", "x", "y", std::string("\0\0\0\x11", 4) + "__REPLY_TO__:x\ny\n"},
      {"body lines kept", "", "a\nb\n", frame_of("a\nb\n\n")},
      {"multibyte", "\xC3\xBC", "\xE2\x82\xAC", frame_of("__REPLY_TO__:\xC3\xBC\n\xE2\x82\xAC\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame_payload(c.from_id, c.body), c.frame.substr(4));
    MemoryStream stream;
    stream.chunk = 3;  // every write is short and must be continued
    ASSERT_TRUE(write_frame(stream, c.from_id, c.body));
    EXPECT_EQ(stream.output, c.frame);
    EXPECT_EQ(stream.flushes, 1);
  }
}

// A frame the reader refuses must not count as delivered: the writer refuses
// it first, and writes nothing of it.
TEST(WriteFrame, RefusesWhatAReaderWouldRefuseBeforeWriting) {
  // The header line and the final line feed add 16 bytes to this body.
  const std::string body_over_with_header(kMaxFrameBytes - 15, 'a');
  const WriteCase cases[] = {
      {"body fills the limit, line feed is one over", "", kLargest, ""},
      {"header takes it over", "x", body_over_with_header, ""},
      {"invalid body", "", "\xC3\x28", ""},
      {"invalid sender", "\xFF", "hello", ""},
      {"surrogate in body", "", "\xED\xA0\x80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream;
    auto written = write_frame(stream, c.from_id, c.body);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, IoErrorKind::invalid_data);
    EXPECT_TRUE(stream.output.empty());
    EXPECT_EQ(stream.flushes, 0);
  }
  MemoryStream stream;
  auto written = write_frame(stream, "", kLargest);
  EXPECT_EQ(written.error().message, "Message too large: 16777217 bytes");
  ASSERT_TRUE(write_frame(stream, "", std::string_view(kLargest).substr(1)));
  EXPECT_EQ(stream.output.size(), 4 + kMaxFrameBytes);
}

TEST(WriteFrame, PassesOnStreamFailures) {
  MemoryStream full;
  full.capacity = 2;
  auto zero = write_frame(full, "x", "y");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, IoErrorKind::write_zero);
  EXPECT_EQ(full.flushes, 0);

  MemoryStream broken;
  broken.write_error = IoError{IoErrorKind::other, "Broken pipe"};
  auto failed = write_frame(broken, "x", "y");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoErrorKind::other);
  EXPECT_EQ(failed.error().message, "Broken pipe");
}

enum class Transport { memory, memory_small_reads, loopback };

const char* transport_name(Transport transport) {
  switch (transport) {
    case Transport::memory:
      return "memory";
    case Transport::memory_small_reads:
      return "memory_small_reads";
    case Transport::loopback:
      break;
  }
  return "loopback";
}

void PrintTo(Transport transport, std::ostream* out) { *out << transport_name(transport); }

struct ReadOutcome {
  Result<std::string, IoError> frame;
  std::string leftover;  // what the stream still held after the frame
};

// Feeds `input` to read_frame through the transport, then takes the rest.
ReadOutcome read_through(Transport transport, const std::string& input) {
  if (transport != Transport::loopback) {
    MemoryStream stream;
    stream.input = input;
    if (transport == Transport::memory_small_reads)
      stream.chunk = 3;  // the prefix too takes two reads
    auto frame = read_frame(stream);
    return {std::move(frame), input.substr(stream.consumed)};
  }
  auto pair = connect_pair();
  pair.client.set_deadline(deadline_in(10s));
  pair.server.set_deadline(deadline_in(10s));
  std::jthread sender([&] {
    ignore_result(write_all(pair.client, input));
    ignore_result(platform::shutdown_write(pair.client));
  });
  auto frame = read_frame(pair.server);
  return {std::move(frame), read_to_end(pair.server)};
}

struct ReadCase {
  const char* name;
  std::string input;
  std::optional<std::string> payload;  // none: an error of `kind`
  IoErrorKind kind;
  std::string leftover;
};

class ReadFrame : public ::testing::TestWithParam<Transport> {};

TEST_P(ReadFrame, ReadsOneFrameAndNothingPastIt) {
  const std::string over_limit = length_prefix(kMaxFrameBytes + 1);
  const ReadCase cases[] = {
      {"empty frame", std::string("\0\0\0\x01\n", 5) + "ZZ", "\n", {}, "ZZ"},
      {"length 0", length_prefix(0) + "ZZ", "", {}, "ZZ"},
      {"sender", frame_of("__REPLY_TO__:x\ny\n") + "ZZ", "__REPLY_TO__:x\ny\n", {}, "ZZ"},
      {"multibyte", frame_of("\xC3\xA9\xE2\x82\xAC\n"), "\xC3\xA9\xE2\x82\xAC\n", {}, ""},
      {"exactly the limit", frame_of(kLargest), kLargest, {}, ""},
      // Refused on the prefix alone: the payload bytes stay unread.
      {"one over the limit", over_limit + "abc", {}, IoErrorKind::invalid_data, "abc"},
      {"largest prefix", length_prefix(0xFFFFFFFF), {}, IoErrorKind::invalid_data, ""},
      {"nothing", "", {}, IoErrorKind::unexpected_eof, ""},
      {"cut in the prefix", std::string("\0\0", 2), {}, IoErrorKind::unexpected_eof, ""},
      {"cut in the payload", length_prefix(10) + "abc", {}, IoErrorKind::unexpected_eof, ""},
      {"invalid UTF-8", frame_of("\xC3\x28") + "ZZ", {}, IoErrorKind::invalid_data, "ZZ"},
      {"lone continuation", frame_of("a\x80"), {}, IoErrorKind::invalid_data, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = read_through(GetParam(), c.input);
    if (c.payload) {
      ASSERT_TRUE(outcome.frame) << to_string(outcome.frame.error());
      EXPECT_TRUE(*outcome.frame == *c.payload);
    } else {
      ASSERT_FALSE(outcome.frame);
      EXPECT_EQ(outcome.frame.error().kind, c.kind) << outcome.frame.error().message;
    }
    EXPECT_EQ(outcome.leftover, c.leftover);
  }
}

TEST_P(ReadFrame, NamesTheRefusedLength) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {kMaxFrameBytes + 1, "Message too large: 16777217 bytes"},
      {0xFFFFFFFF, "Message too large: 4294967295 bytes"}};
  for (const auto& [length, message] : cases) {
    const auto outcome = read_through(GetParam(), length_prefix(length));
    ASSERT_FALSE(outcome.frame);
    EXPECT_EQ(outcome.frame.error().message, message);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ReadFrame,
                         ::testing::Values(Transport::memory, Transport::memory_small_reads,
                                           Transport::loopback),
                         [](const auto& info) { return transport_name(info.param); });

// Catches: a reader that makes room for the whole announced payload before
// any of it has come, so that each connection that sends a length and
// nothing more costs the listener up to 16 MiB (4 GiB for 256 of them).
TEST(ReadFrameMemory, AnnouncedLengthAloneCostsNoLargeBuffer) {
  const auto before = testing::resident_memory();
  if (!before) GTEST_SKIP() << "this platform does not tell a process's resident memory";
  if (before->peak > before->current + kMaxFrameBytes / 4) {
    GTEST_SKIP() << "this process has held " << (before->peak - before->current) / 1024
                 << " KiB more than now before, which would hide the rise";
  }
  auto pair = connect_pair();
  pair.server.set_deadline(deadline_in(10s));
  ASSERT_TRUE(write_all(pair.client, length_prefix(kMaxFrameBytes)));
  ASSERT_TRUE(platform::shutdown_write(pair.client));
  const auto frame = read_frame(pair.server);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind, IoErrorKind::unexpected_eof);
  const auto after = testing::resident_memory();
  ASSERT_TRUE(after);
  EXPECT_LT(after->peak, before->current + kMaxFrameBytes / 2)
      << "the reader held " << (after->peak - before->current) / 1024 << " KiB";
}

// A peer that goes silent anywhere in its frame must not hold the listener
// longer than the connection's deadline.
TEST(ReadFrameDeadline, StalledPeerTimesOut) {
  const std::string stalls[] = {"", std::string("\0\0", 2), length_prefix(10) + "abc"};
  for (const auto& sent : stalls) {
    SCOPED_TRACE(sent.size());
    auto pair = connect_pair();
    ASSERT_TRUE(write_all(pair.client, sent));
    pair.server.set_deadline(deadline_in(100ms));
    auto frame = read_frame(pair.server);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind, IoErrorKind::timed_out);
  }
}

TEST(FrameRoundTrip, WhatIsWrittenOverLoopbackIsRead) {
  const std::string largest_body(kMaxFrameBytes - 1, 'b');
  const std::pair<std::string, std::string> messages[] = {
      {"", ""}, {"x", "two\nlines"}, {"", largest_body}};
  for (const auto& [from_id, body] : messages) {
    SCOPED_TRACE(body.size());
    auto pair = connect_pair();
    pair.client.set_deadline(deadline_in(10s));
    pair.server.set_deadline(deadline_in(10s));
    Result<void, IoError> written = Err(IoError{});
    std::jthread sender([&] { written = write_frame(pair.client, from_id, body); });
    auto frame = read_frame(pair.server);
    sender.join();
    ASSERT_TRUE(written) << to_string(written.error());
    ASSERT_TRUE(frame) << to_string(frame.error());
    EXPECT_TRUE(*frame == frame_payload(from_id, body));
  }
}

// Catches: an answered connection whose frame a reader takes for a length
// (or a plain frame taken for an answered one), a nonce cut or read into the
// payload, and a malformed nonce accepted.
TEST(ReadRequest, TellsAnsweredFromPlainFrames) {
  const std::string nonce = random_hex_token();
  ASSERT_EQ(nonce.size(), kNonceChars);
  MemoryStream answered;
  ASSERT_TRUE(write_answered_frame(answered, nonce, "x", "y"));
  EXPECT_EQ(answered.output, "KIVA" + nonce + frame_of("__REPLY_TO__:x\ny\n"));

  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> payload;  // none: an invalid_data error
    std::optional<std::string> nonce;
  };
  const std::vector<Case> cases = {
      {"answered", answered.output, "__REPLY_TO__:x\ny\n", nonce},
      {"plain", frame_of("hi\n"), "hi\n", std::nullopt},
      {"upper-case nonce", "KIVA" + std::string(kNonceChars, 'A') + frame_of("hi\n"), std::nullopt,
       std::nullopt},
      {"answered, frame too long",
       "KIVA" + nonce + length_prefix(static_cast<std::uint32_t>(kMaxFrameBytes + 1)), std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream;
    stream.input = c.bytes;
    stream.chunk = 5;
    auto request = read_request(stream);
    if (!c.payload) {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error().kind, IoErrorKind::invalid_data);
      continue;
    }
    ASSERT_TRUE(request) << to_string(request.error());
    EXPECT_EQ(request->payload, *c.payload);
    EXPECT_EQ(request->nonce, c.nonce);
    EXPECT_EQ(stream.consumed, c.bytes.size());
  }
}

// Catches: an acknowledgement that does not depend on the token or on the
// nonce (it could then be forged, or replayed for another connection).
TEST(Acknowledgement, DependsOnTokenAndNonce) {
  const std::string token = random_hex_token();
  const std::string other_token = random_hex_token();
  const std::string nonce = random_hex_token();
  const std::string ack = acknowledgement(token, nonce);
  EXPECT_TRUE(ack.starts_with("ACK ") && ack.ends_with("\n")) << ack;
  EXPECT_EQ(ack, acknowledgement(token, nonce));
  EXPECT_NE(ack, acknowledgement(other_token, nonce));
  EXPECT_NE(ack, acknowledgement(token, random_hex_token()));
  EXPECT_EQ(ack.find(token), std::string::npos);  // the token never travels
  EXPECT_EQ(acknowledgement(token, std::nullopt), "ACK\n");
}

// Catches: an answer read past its line feed, or cut at a short read.
TEST(ReadAnswer, EndsAtTheLineFeedOrTheEndOfTheStream) {
  const std::pair<std::string, std::string> cases[] = {
      {"ACK abc\nmore", "ACK abc\n"},
      {"", ""},
      {"REFUSED", "REFUSED"},
      {std::string(200, 'a'), std::string(kMaxAnswerBytes, 'a')},
  };
  for (const auto& [bytes, answer] : cases) {
    MemoryStream stream;
    stream.input = bytes;
    stream.chunk = 3;
    auto got = read_answer(stream);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, answer);
  }
}

// Catches: a proof that passes without the token (made with another one, or
// none at all), a proof read into the payload, and a malformed one taken.
TEST(SenderProof, OnlyTheTokensHolderCanMakeIt) {
  const std::string token = random_hex_token();
  const std::string nonce = random_hex_token();
  auto read_back = [](const std::string& bytes) {
    MemoryStream stream;
    stream.input = bytes;
    return read_request(stream);
  };
  MemoryStream proven;
  ASSERT_TRUE(write_proven_frame(proven, token, nonce, "", "hi"));
  auto request = read_back(proven.output);
  ASSERT_TRUE(request) << to_string(request.error());
  EXPECT_EQ(request->payload, "hi\n");
  EXPECT_EQ(request->nonce, nonce);
  EXPECT_TRUE(proves_sender(*request, token));
  EXPECT_FALSE(proves_sender(*request, random_hex_token()));
  EXPECT_FALSE(proves_sender(*request, ""));
  EXPECT_EQ(proven.output.find(token), std::string::npos);  // the token never travels

  MemoryStream forged;
  ASSERT_TRUE(write_proven_frame(forged, random_hex_token(), nonce, "", "hi"));
  EXPECT_FALSE(proves_sender(read_back(forged.output).value(), token));
  MemoryStream answered;
  ASSERT_TRUE(write_answered_frame(answered, nonce, "", "hi"));
  EXPECT_FALSE(proves_sender(read_back(answered.output).value(), token));
  EXPECT_FALSE(proves_sender(read_back(frame_of("hi\n")).value(), token));
  const auto malformed = read_back("KIVP" + nonce + std::string(kProofChars, 'X') + frame_of("x"));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, IoErrorKind::invalid_data);
}

}  // namespace
}  // namespace kiv
