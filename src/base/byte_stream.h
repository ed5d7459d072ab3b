#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kiv {

/// A connected byte stream: a socket, or bytes in memory. Implementations
/// retry interrupted calls themselves and never report them.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  /// Reads at most `size` bytes into `data`; 0 means the stream has ended.
  virtual Result<std::size_t, IoError> read(char* data, std::size_t size) = 0;
  /// Writes at most `size` bytes from `data`; returns how many were taken.
  virtual Result<std::size_t, IoError> write(const char* data, std::size_t size) = 0;
  /// Pushes out whatever the stream still holds back.
  virtual Result<void, IoError> flush() { return {}; }
};

/// Reads exactly `size` bytes; unexpected_eof when the stream ends first.
Result<void, IoError> read_exact(ByteStream& stream, char* data, std::size_t size);

/// Writes all of `data`, continuing short writes; write_zero when a write
/// takes no byte.
Result<void, IoError> write_all(ByteStream& stream, std::string_view data);

}  // namespace kiv
