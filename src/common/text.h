#pragma once

#include <cstddef>
#include <optional>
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

// Control characters: the C0 controls (U+0000-U+001F), DEL (U+007F) and the
// C1 controls (U+0080-U+009F, two bytes in UTF-8). A terminal acts on them
// (ESC and the C1 CSI begin commands that can move the cursor, erase lines
// or set the window's title), so none reaches a reader raw from text that
// came from outside.

/// The control character that starts at `pos`, or none.
std::optional<char32_t> control_at(std::string_view text, std::size_t pos);

/// How many bytes the control character `c` takes in UTF-8: 1 or 2.
inline std::size_t control_bytes(char32_t c) { return c < 0x80 ? 1 : 2; }

/// Whether `text` holds a control character other than the tab.
bool has_control_other_than_tab(std::string_view text);

/// The text as a status line on a terminal may show it: every control
/// character but the tab, and every byte that is not valid UTF-8, written as
/// "\xNN" of its bytes (ESC as "\x1B", U+009B as "\xC2\x9B"); all else
/// as it is.
std::string show_controls(std::string_view text);

/// show_controls for one column of a line whose columns a tab separates, or
/// one value of a line: the tab, the line feed and the backslash itself are
/// written "\t", "\n" and "\\" (so that every backslash starts an escape).
std::string escape_for_terminal(std::string_view text);

}  // namespace kiv
