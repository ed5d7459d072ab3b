// console: the listener's status lines on standard error.
#pragma once

#include <string_view>

namespace kiv {

inline constexpr std::string_view kMarkOk = "✓";
inline constexpr std::string_view kMarkStop = "✖";

// Status lines are coloured with ANSI escape sequences unless the variable
// NO_COLOR is set (to anything, the empty text included), read at each line,
// or standard error is a console that would show the sequences as they are.

/// Whether status lines carry colours: NO_COLOR is not set, and standard
/// error takes them.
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
