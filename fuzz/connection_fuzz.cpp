// The read state of one connection (RequestReader) on any bytes a peer may
// send, split at any points: the listener feeds it whatever a connection
// has each time it is readable. Whatever the pieces, it comes to the same
// request (or the same failure) as with the bytes in one piece, asks for no
// byte past the request, and a valid request followed by more bytes is
// read once, whole, with nothing after it taken.
//
// Input: one byte that seeds the piece sizes, then the bytes of the stream.

#include "common/protocol.h"
#include "fuzz_support.h"

using namespace kiv;

namespace {

const std::string kChallenge(kChallengeChars, 'c');

// What the reader made of the stream, fed in pieces of sizes drawn from
// `seed` (0: the stream in one piece).
struct Outcome {
  bool complete = false;
  bool failed = false;
  std::size_t taken = 0;
  Request request;
};

Outcome feed(std::string_view stream, unsigned seed) {
  RequestReader reader;
  std::size_t at = 0;
  unsigned state = seed * 2654435761u + 1;
  while (!reader.complete() && !reader.error()) {
    if (reader.challenge_wanted()) {
      reader.challenge_given(kChallenge);
      continue;
    }
    const std::size_t wanted = reader.wanted();
    fuzz::require(wanted > 0, "a reader that is neither done nor waiting for a challenge wants");
    if (at == stream.size()) {
      reader.end_of_stream();
      break;
    }
    std::size_t piece = stream.size() - at;
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      piece = std::min<std::size_t>(piece, 1 + (state >> 16) % 7);
    }
    // The listener reads at most what the reader wants.
    const std::size_t n = std::min(piece, wanted);
    reader.take(stream.data() + at, n);
    at += n;
    fuzz::require(reader.taken() == at, "the reader counts what it took");
  }
  Outcome out;
  out.complete = reader.complete();
  out.failed = reader.error().has_value();
  out.taken = reader.taken();
  if (out.complete) out.request = reader.request();
  return out;
}

bool same(const Request& a, const Request& b) {
  return a.payload == b.payload && a.opening == b.opening && a.nonce == b.nonce &&
         a.proof == b.proof && a.message_id == b.message_id && a.challenge == b.challenge;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Any bytes, in pieces and whole: one outcome.
  const Outcome whole = feed(stream, 0);
  const Outcome pieces = feed(stream, seed | 1);
  fuzz::require(whole.complete != whole.failed, "a fed reader ends complete or failed");
  fuzz::require(whole.complete == pieces.complete, "the pieces do not change the outcome");
  fuzz::require(whole.taken == pieces.taken, "the pieces do not change what is taken");
  if (whole.complete) fuzz::require(same(whole.request, pieces.request), "one request either way");
  // The blocking reader agrees, and reads no byte past the request.
  fuzz::MemoryStream peer(stream);
  auto read = read_request(peer, kChallenge);
  fuzz::require(read.has_value() == whole.complete, "the blocking read agrees");
  if (read) {
    fuzz::require(same(*read, whole.request), "the blocking read gives the same request");
    fuzz::require(peer.consumed() == whole.taken, "nothing is read past the request");
  }

  // A valid challenge request built from the input, then the rest of the
  // input: read once, whole, in pieces, and nothing after it.
  const auto [from_id, body] = fuzz::split_at_nul(stream);
  if (!frame_can_carry(from_id, body)) return 0;
  const std::string token(kTokenChars, 't');
  const std::string nonce(kNonceChars, 'a');
  const std::optional<std::string> id = std::string("k");
  fuzz::MemoryStream out;
  const auto key = write_challenge_reply(out, {token, nonce, kChallenge, id}, from_id, body);
  fuzz::require(key.has_value(), "a message that a frame can carry is written");
  const std::string request = std::string(kChallengeMagic) + out.written();
  const std::string followed = request + std::string(stream.substr(0, 16));
  const Outcome built = feed(followed, seed | 1);
  fuzz::require(built.complete, "a written request is read");
  fuzz::require(built.taken == request.size(), "nothing past a written request is taken");
  fuzz::require(built.request.payload == frame_payload(from_id, body), "the payload arrives whole");
  fuzz::require(proves_sender(built.request, token), "the sender's proof holds");
  return 0;
}
