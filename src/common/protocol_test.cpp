#include "common/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/peer_test_support.h"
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

// The bytes of a challenge opening's sender, after "KIVC", for `challenge`.
std::string challenge_reply_bytes(const std::string& token, const std::string& nonce,
                                  const std::string& challenge,
                                  const std::optional<std::string>& id, std::string_view from,
                                  std::string_view body) {
  MemoryStream stream;
  auto key = write_challenge_reply(stream, {token, nonce, challenge, id}, from, body);
  if (!key) throw std::runtime_error(to_string(key.error()));
  return stream.output;
}

// Catches: an opening whose frame a reader takes for a length (or a plain
// frame taken for an opening), a nonce, id or proof cut or read into the
// payload, a malformed one accepted, a challenge not written (or written for
// a plain frame), and a byte read past the request.
TEST(ReadRequest, TellsEveryOpeningFromPlainFrames) {
  const std::string nonce = random_hex_token();
  const std::string token = random_hex_token();
  const std::string challenge = random_hex_token();
  ASSERT_EQ(nonce.size(), kNonceChars);
  ASSERT_EQ(challenge.size(), kChallengeChars);
  MemoryStream answered;
  ASSERT_TRUE(testing::write_answered_frame(answered, nonce, "x", "y"));
  EXPECT_EQ(answered.output, "KIVA" + nonce + frame_of("__REPLY_TO__:x\ny\n"));
  const std::string reply = challenge_reply_bytes(token, nonce, challenge, "id-1", "x", "y");
  EXPECT_EQ(reply.substr(0, kNonceChars + 5), nonce + "\x04id-1");
  const std::string proof = reply.substr(kNonceChars + 5, kProofChars);
  EXPECT_EQ(reply.substr(kNonceChars + 5 + kProofChars), frame_of("__REPLY_TO__:x\ny\n"));
  const std::string no_id = challenge_reply_bytes(token, nonce, challenge, std::nullopt, "", "z");

  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> payload;  // none: an invalid_data error
    Opening opening = Opening::plain;
    std::optional<std::string> id = std::nullopt;
  };
  const std::string over_limit = length_prefix(static_cast<std::uint32_t>(kMaxFrameBytes + 1));
  const std::vector<Case> cases = {
      {"answered", answered.output, "__REPLY_TO__:x\ny\n", Opening::answered},
      {"plain", frame_of("hi\n"), "hi\n"},
      {"empty plain", frame_of(""), ""},
      {"challenge", "KIVC" + reply, "__REPLY_TO__:x\ny\n", Opening::challenge, "id-1"},
      {"challenge without id", "KIVC" + no_id, "z\n", Opening::challenge},
      {"upper-case nonce", "KIVA" + std::string(kNonceChars, 'A') + frame_of("hi\n"), std::nullopt},
      {"answered, frame too long", "KIVA" + nonce + over_limit, std::nullopt},
      {"challenge, frame too long", "KIVC" + nonce + '\0' + proof + over_limit, std::nullopt},
      {"id too long",
       "KIVC" + nonce + static_cast<char>(kMaxMessageIdBytes + 1) +
           std::string(kMaxMessageIdBytes + 1, 'a') + proof + frame_of("x"),
       std::nullopt},
      {"id with an escape", "KIVC" + nonce + "\x02\x1b[" + proof + frame_of("x"), std::nullopt},
      {"upper-case proof", "KIVC" + nonce + '\0' + std::string(kProofChars, 'F') + frame_of("x"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream;
    stream.input = c.bytes + "NEXT";  // a byte read past the request shows
    stream.chunk = 5;
    auto request = read_request(stream, challenge);
    if (!c.payload) {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error().kind, IoErrorKind::invalid_data);
      continue;
    }
    ASSERT_TRUE(request) << to_string(request.error());
    EXPECT_EQ(request->payload, *c.payload);
    EXPECT_EQ(request->opening, c.opening);
    EXPECT_EQ(request->nonce,
              c.opening == Opening::plain ? std::nullopt : std::optional<std::string>(nonce));
    EXPECT_EQ(request->message_id, c.id);
    EXPECT_EQ(stream.consumed, c.bytes.size());
    const bool challenged = c.opening == Opening::challenge;
    EXPECT_EQ(stream.output, challenged ? challenge_line(challenge) : "");
    EXPECT_EQ(request->challenge,
              challenged ? std::optional<std::string>(challenge) : std::nullopt);
  }
}

// Catches: a reader that takes a byte past its request or asks for more
// than the request holds, whatever the pieces the bytes come in.
TEST(RequestReader, NeverWantsAByteBeyondTheRequest) {
  const std::string token = random_hex_token();
  const std::string challenge = random_hex_token();
  const std::string bytes =
      "KIVC" + challenge_reply_bytes(token, random_hex_token(), challenge, "k", "a", "body");
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}, bytes.size()}) {
    SCOPED_TRACE(piece);
    RequestReader reader;
    std::size_t at = 0;
    while (!reader.complete() && !reader.error()) {
      if (reader.challenge_wanted()) {
        reader.challenge_given(challenge);
        continue;
      }
      ASSERT_LE(at + reader.wanted(), bytes.size());
      const std::size_t n = std::min(piece, reader.wanted());
      reader.take(bytes.data() + at, n);
      at += n;
    }
    ASSERT_TRUE(reader.complete());
    EXPECT_EQ(at, bytes.size());
    EXPECT_EQ(reader.taken(), bytes.size());
    EXPECT_TRUE(proves_sender(reader.request(), token));
  }
  RequestReader cut;
  cut.take("\0\0\0\5ab", 6);
  cut.end_of_stream();
  ASSERT_TRUE(cut.error());
  EXPECT_EQ(cut.error()->kind, IoErrorKind::unexpected_eof);
}

// Catches: an acknowledgement that does not depend on the token or on what
// it covers (it could then be forged, or replayed for another connection),
// one receipt passing for the other, and an acknowledgement that a proof
// seen on the way could stand in for: its code under the proof's label.
TEST(Acknowledgement, DependsOnTokenAndConnectionAndIsNoProof) {
  const std::string token = random_hex_token();
  const std::string nonce = random_hex_token();
  const AnswerKey earlier{Opening::answered, nonce};
  const std::string ack = acknowledgement(token, earlier);
  EXPECT_TRUE(ack.starts_with("ACK ") && ack.ends_with("\n")) << ack;
  EXPECT_EQ(ack, acknowledgement(token, earlier));
  EXPECT_NE(ack, acknowledgement(random_hex_token(), earlier));
  EXPECT_NE(ack, acknowledgement(token, AnswerKey{Opening::answered, random_hex_token()}));
  EXPECT_EQ(ack.find(token), std::string::npos);  // the token never travels
  EXPECT_EQ(acknowledgement(token, AnswerKey{}), "ACK\n");

  const std::string challenge = random_hex_token();
  MemoryStream stream;
  stream.input = "KIVC" + challenge_reply_bytes(token, nonce, challenge, "m", "", "hi");
  auto request = read_request(stream, challenge);
  ASSERT_TRUE(request) << to_string(request.error());
  const AnswerKey key = answer_key(*request);
  const std::string stored = acknowledgement(token, key, Receipt::stored);
  const std::string printed = acknowledgement(token, key, Receipt::printed);
  EXPECT_TRUE(stored.starts_with("ACK stored ")) << stored;
  EXPECT_TRUE(printed.starts_with("ACK printed ")) << printed;
  EXPECT_LE(printed.size(), kMaxAnswerBytes);
  EXPECT_TRUE(acknowledges(stored, token, key));
  EXPECT_TRUE(acknowledges(printed, token, key));
  EXPECT_FALSE(acknowledges(stored, random_hex_token(), key));
  EXPECT_FALSE(acknowledges("ACK stored " + *request->proof + "\n", token, key));
  EXPECT_FALSE(acknowledges("ACK printed " + stored.substr(11), token, key));
  // Each receipt is told as itself; nothing else names one.
  EXPECT_EQ(acknowledged_receipt(stored, token, key), Receipt::stored);
  EXPECT_EQ(acknowledged_receipt(printed, token, key), Receipt::printed);
  EXPECT_EQ(acknowledged_receipt("ACK printed " + stored.substr(11), token, key), std::nullopt);
  EXPECT_EQ(acknowledged_receipt(printed, random_hex_token(), key), std::nullopt);
  EXPECT_EQ(acknowledged_receipt(ack, token, earlier), std::nullopt);
  for (const std::string& answer : {stored, printed}) {
    EXPECT_EQ(answer.find(*request->proof), std::string::npos) << answer;
  }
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
// none at all), one that still passes on another connection (a replay, with
// another challenge) or with another payload or id, and the earlier proof
// over the nonce alone, which anyone who saw it could replay, taken as one.
TEST(SenderProof, OnlyTheTokensHolderCanMakeItForOneConnectionAndPayload) {
  const std::string token = random_hex_token();
  const std::string nonce = random_hex_token();
  const std::string challenge = random_hex_token();
  auto read_back = [](const std::string& bytes, const std::string& given) {
    MemoryStream stream;
    stream.input = bytes;
    auto request = read_request(stream, given);
    if (!request) throw std::runtime_error(to_string(request.error()));
    return std::move(request).value();
  };
  const std::string good = "KIVC" + challenge_reply_bytes(token, nonce, challenge, "m", "a", "hi");
  EXPECT_TRUE(proves_sender(read_back(good, challenge), token));
  EXPECT_EQ(good.find(token), std::string::npos);  // the token never travels

  // The same bytes with one part changed: the body, the id, the sender.
  std::string other_body = good;
  other_body.back() = 'o';
  std::string other_id = good;
  other_id[4 + kNonceChars + 1] = 'n';
  const std::size_t sender_at = good.find("__REPLY_TO__:a") + 13;
  std::string other_sender = good;
  other_sender[sender_at] = 'b';
  struct Case {
    const char* name;
    std::string bytes;
    std::string challenge;
    std::string token;
  };
  const std::vector<Case> refused = {
      {"another token", good, challenge, random_hex_token()},
      {"no token", good, challenge, ""},
      {"replayed on another connection", good, random_hex_token(), token},
      {"another body", other_body, challenge, token},
      {"another id", other_id, challenge, token},
      {"another sender", other_sender, challenge, token},
      {"made with another token",
       "KIVC" + challenge_reply_bytes(random_hex_token(), nonce, challenge, "m", "a", "hi"),
       challenge, token},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(proves_sender(read_back(c.bytes, c.challenge), c.token)) << c.name;
  }

  MemoryStream proven;
  ASSERT_TRUE(write_proven_frame(proven, token, nonce, "", "hi"));
  const Request earlier = read_back(proven.output, challenge);
  EXPECT_EQ(earlier.opening, Opening::proven);
  EXPECT_EQ(earlier.payload, "hi\n");
  EXPECT_FALSE(proves_sender(earlier, token));
  EXPECT_EQ(proven.output.find(token), std::string::npos);
  MemoryStream answered;
  ASSERT_TRUE(testing::write_answered_frame(answered, nonce, "", "hi"));
  EXPECT_FALSE(proves_sender(read_back(answered.output, challenge), token));
  EXPECT_FALSE(proves_sender(read_back(frame_of("hi\n"), challenge), token));
}

// Catches: a message id check that lets control characters, an empty id or
// one over the limit through, or refuses printable text.
TEST(MessageId, IsPrintableTextOfAtMostTheLimit) {
  const std::pair<std::string, bool> cases[] = {
      {random_hex_token(), true},
      {"retry key 7", true},
      {"caf\xc3\xa9", true},
      {std::string(kMaxMessageIdBytes, 'k'), true},
      {std::string(kMaxMessageIdBytes + 1, 'k'), false},
      {"", false},
      {"a\nb", false},
      {"a\x1b[2K", false},
      {"del\x7f", false},
      {"c1\xc2\x9b", false},
      {"bad\xff", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_message_id(id), valid) << id;
  MemoryStream stream;
  const std::optional<std::string> bad = "a\nb";
  EXPECT_FALSE(
      write_challenge_reply(stream, {"t", random_hex_token(), random_hex_token(), bad}, "", "x"));
  EXPECT_EQ(stream.output, "");
}

}  // namespace
}  // namespace kiv
