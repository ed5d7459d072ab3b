#pragma once

#include <string_view>

namespace kiv {

inline constexpr std::string_view kMarkOk = "✓";
inline constexpr std::string_view kMarkStop = "✖";

/// A cyan status line on standard error: the mark, a blank and the text.
void note(std::string_view mark, std::string_view text);

/// A red warning line on standard error, marked "⚠".
void warn(std::string_view text);

/// Writes `text` to standard error as it is, in one piece.
void print_error(std::string_view text);

/// Writes `text` to standard output in one piece and flushes it.
void print_output(std::string_view text);

}  // namespace kiv
