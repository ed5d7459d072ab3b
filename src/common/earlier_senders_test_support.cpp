/*
 * Joins the magic and the nonce into one opening and leaves the frame itself to
 * write_opened_frame, whose result it returns unchanged.
 */
#include "common/earlier_senders_test_support.h"

#include <string>

#include "common/protocol.h"

namespace kiv::testing {

Result<void, IoError> write_answered_frame(ByteStream& stream, std::string_view nonce,
                                           std::string_view from_id, std::string_view body) {
  return write_opened_frame(stream, std::string(kAnsweredMagic) + std::string(nonce), from_id,
                            body);
}

}  // namespace kiv::testing
