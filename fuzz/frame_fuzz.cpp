// read_frame on any bytes a peer may send; and what frame_payload writes,
// read_frame reads back.

#include "common/protocol.h"
#include "common/text.h"
#include "fuzz_support.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Any bytes: a payload that is read is all the frame announced, valid
  // UTF-8, and nothing past it is read.
  fuzz::MemoryStream peer(input);
  if (auto payload = read_frame(peer)) {
    fuzz::require(size >= 4, "a frame has a length");
    const std::size_t announced = (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) |
                                  (std::size_t{data[2]} << 8) | std::size_t{data[3]};
    fuzz::require(payload->size() == announced, "the payload is as long as announced");
    fuzz::require(peer.consumed() == 4 + announced, "nothing is read past the frame");
    fuzz::require(input.substr(4, announced) == *payload, "the payload arrives unchanged");
    fuzz::require(is_valid_utf8(*payload), "a payload read is UTF-8");
  }

  // Round trip: a sender id and a body, as written, come back whole.
  const auto [from_id, body] = fuzz::split_at_nul(input);
  fuzz::MemoryStream out;
  if (write_frame(out, from_id, body)) {
    fuzz::MemoryStream back(out.written());
    auto payload = read_frame(back);
    fuzz::require(payload.has_value(), "a written frame reads back");
    fuzz::require(*payload == frame_payload(from_id, body), "the frame carries frame_payload");
  }
  return 0;
}
