// console: the listener's status lines on standard error.
#pragma once

#include <string_view>

namespace kiv {

inline constexpr std::string_view kMarkOk = "✓";
inline constexpr std::string_view kMarkStop = "✖";

// Status lines are coloured with ANSI escape sequences where standard error
// is a terminal that interprets them. The environment, read at each line,
// has the last word: NO_COLOR set (to anything, the empty text included)
// leaves the colours out everywhere; else CLICOLOR_FORCE set to anything but
// the empty text or "0" puts them in everywhere, a file or a pipe included.

/// Whether status lines carry colours, as said above.
bool colours_wanted();

/// A cyan status line on standard error: the mark, a blank and the text.
void note(std::string_view mark, std::string_view text);

/// A red warning line on standard error, marked "⚠".
void warn(std::string_view text);

// Every status line shows the control characters of its text (but the tab
// and, for print_error, one final line feed) as "\xNN" (show_controls).

/// Writes `text` to standard error in one piece.
void print_error(std::string_view text);

/// Writes `text` to standard output in one piece, past the C library's
/// buffer.
void print_output(std::string_view text);

}  // namespace kiv
