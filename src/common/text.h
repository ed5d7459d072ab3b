#pragma once

#include <string>
#include <string_view>

namespace kiv {

/// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// Position of the first invalid sequence, or npos when the text is valid.
std::size_t find_invalid_utf8(std::string_view bytes);

/// Whether `pos` starts a character (or is the end) of well-formed UTF-8 text.
inline bool is_char_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return true;
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

/// Bytes that are not valid UTF-8 replaced by U+FFFD, one per bad sequence.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kiv
