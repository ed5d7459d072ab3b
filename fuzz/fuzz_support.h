#pragma once

// What the fuzz targets share: a byte stream over memory, a scratch home
// made once per process, and a way to stop on a broken property.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/byte_stream.h"

namespace kiv::fuzz {

/// Reads from a fixed text and collects what is written.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string_view input = {}) : input_(input) {}

  Result<std::size_t, IoError> read(char* data, std::size_t size) override {
    const std::size_t n = std::min(size, input_.size() - read_);
    input_.copy(data, n, read_);
    read_ += n;
    return n;
  }
  Result<std::size_t, IoError> write(const char* data, std::size_t size) override {
    written_.append(data, size);
    return size;
  }

  const std::string& written() const { return written_; }
  std::size_t consumed() const { return read_; }

 private:
  std::string_view input_;
  std::size_t read_ = 0;
  std::string written_;
};

/// A directory of this process's own under the temporary directory, with
/// KIV_HOME and USERPROFILE pointing into it; made at the first call.
const std::filesystem::path& scratch_home();

/// Replaces `path` with `bytes` (its directory made first).
void put_file(const std::filesystem::path& path, std::string_view bytes);

/// Ends the run with a report when a property does not hold: libFuzzer
/// keeps the input that did it.
[[noreturn]] inline void broken(const char* property) {
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

inline void require(bool holds, const char* property) {
  if (!holds) broken(property);
}

/// The input cut in two at its first NUL byte (all of it is the first part
/// when there is none).
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view input) {
  const auto nul = input.find('\0');
  if (nul == std::string_view::npos) return {input, {}};
  return {input.substr(0, nul), input.substr(nul + 1)};
}

}  // namespace kiv::fuzz
