/*
 * Turns partial reads and writes into whole transfers: each loop resumes where the last call
 * stopped, and a call that moves no byte is an error, since repeating it might never end.
 */
#include "base/byte_stream.h"

#include <fmt/format.h>

namespace kiv {

Result<void, IoError> read_exact(ByteStream& stream, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto got = stream.read(data + done, size - done);
    if (!got) return Err(std::move(got).error());
    if (*got == 0) {
      // With 4 bytes wanted, reads of 3 and then 0 report "3 of 4"; those 3 stay in data.
      return Err(IoError{IoErrorKind::unexpected_eof,
                         fmt::format("stream ended after {} of {} bytes", done, size)});
    }
    done += *got;
  }
  return {};
}

Result<void, IoError> write_all(ByteStream& stream, std::string_view data) {
  while (!data.empty()) {
    auto put = stream.write(data.data(), data.size());
    if (!put) return Err(std::move(put).error());
    if (*put == 0) {
      return Err(IoError{IoErrorKind::write_zero,
                         fmt::format("stream took no byte, {} left to write", data.size())});
    }
    data.remove_prefix(*put);
  }
  return {};
}

}  // namespace kiv
