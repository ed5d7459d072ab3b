/*
 * Plays the sending side of a connection for tests: one function writes a whole frame without
 * reading, the other takes turns with the listener, writing, reading one answer, then writing
 * again.
 */
#include "common/peer_test_support.h"

#include "common/protocol.h"

namespace kiv::testing {
Result<void, IoError> write_answered_frame(ByteStream& stream, std::string_view nonce,
                                           std::string_view from_id, std::string_view body) {
  return write_opened_frame(stream, std::string(kAnsweredMagic) + std::string(nonce), from_id,
                            body);
}

Result<std::string, std::string> send_through_challenge(
    ByteStream& connection, std::string_view token, const std::optional<std::string>& message_id,
    std::string_view from_id, std::string_view body) {
  if (auto asked = write_all(connection, kChallengeMagic); !asked) {
    return Err("write: " + to_string(asked.error()));
  }
  const auto line = read_answer(connection);
  if (!line) return Err("no answer to the opening: " + to_string(line.error()));
  const auto challenge = parse_challenge(*line);
  if (!challenge) return Err("no challenge came: " + *line);
  // The reply is built in memory first, so a failure to make it leaves only the opening magic
  // sent, and the exact bytes remain for the caller.
  SentBytes reply;
  if (auto made = write_challenge_reply(reply, {token, random_hex_token(), *challenge, message_id},
                                        from_id, body);
      !made) {
    return Err("reply: " + to_string(made.error()));
  }
  if (auto sent = write_all(connection, reply.bytes); !sent) {
    return Err("write: " + to_string(sent.error()));
  }
  // The explicit move avoids a copy: a member of a local is not moved from implicitly on return.
  return std::move(reply.bytes);
}

}  // namespace kiv::testing
