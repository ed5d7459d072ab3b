/*
 * Walks text byte by byte as UTF-8 to validate it, repair it or make it printable. One helper
 * measures the sequence at a position and gives 0 for a malformed one: validation stops there, the
 * lossy copy puts in a replacement character, and the display form writes the byte in hex. Control
 * characters are well-formed UTF-8, so a separate check finds them, and the display form asks it
 * first.
 */
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace kiv {
namespace {
// Length of the well-formed sequence starting at `pos`, or 0 if it is not one.
std::size_t sequence_length(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // Bounds of the second byte. Four lead bytes narrow them: E0 and F0 to shut out overlong forms,
  // ED surrogates, F4 anything above U+10FFFF. So E0 80 80 fails, as 80 is below A0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end on a cut-off
  // sequence.
  if (pos + len > s.size()) return 0;
  const unsigned char b1 = byte(pos + 1);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
  }
  return len;
}
}  // namespace

std::size_t find_invalid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t len = sequence_length(bytes, pos);
    if (len == 0) return pos;
    pos += len;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) {
  return find_invalid_utf8(bytes) == std::string_view::npos;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t len = sequence_length(bytes, pos);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skips the stray continuation bytes too, so E2 82 41 gives one U+FFFD and then "A".
      ++pos;
      while (pos < bytes.size() && !is_char_boundary(bytes, pos)) ++pos;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::optional<char32_t> control_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x20 || b0 == 0x7F) return b0;
  if (b0 == 0xC2 && pos + 1 < text.size()) {
    const auto b1 = static_cast<unsigned char>(text[pos + 1]);
    // After C2 the second byte equals the code point: C2 9B is U+009B.
    if (b1 >= 0x80 && b1 <= 0x9F) return b1;  // U+0080-U+009F
  }
  return std::nullopt;
}

bool has_control_other_than_tab(std::string_view text) {
  // Stepping by single bytes is enough: in valid text C2 is never a continuation byte, so no match
  // starts inside a character.
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const auto c = control_at(text, pos);
    if (c && *c != U'\t') return true;
  }
  return false;
}

namespace {
// What show_controls and escape_for_terminal share; `named` gives the tab,
// the line feed and the backslash their short escapes.
std::string shown_controls(std::string_view text, bool named) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (named && (c == '\t' || c == '\n' || c == '\\')) {
      out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\\\";
      ++pos;
      continue;
    }
    const auto control = control_at(text, pos);
    const std::size_t len = control ? control_bytes(*control) : sequence_length(text, pos);
    // A tab gets here only when `named` is false.
    if (control == U'\t' || (!control && len > 0)) {
      out.append(text.substr(pos, len));
      pos += len;
      continue;
    }
    // A control character's bytes, or the one byte that starts no character.
    for (const std::size_t end = pos + std::max<std::size_t>(len, 1); pos < end; ++pos) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[pos]));
    }
  }
  return out;
}
}  // namespace

std::string show_controls(std::string_view text) { return shown_controls(text, false); }

std::string escape_for_terminal(std::string_view text) { return shown_controls(text, true); }

}  // namespace kiv
