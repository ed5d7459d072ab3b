#pragma once

// UTF-8 and UTF-16 for the Windows implementation: the system's texts are
// UTF-8, the Windows calls take and give UTF-16.

#include <string>
#include <string_view>

namespace kiv::platform::win32 {

/// UTF-16 of UTF-8 `text`. Byte sequences that are not UTF-8 become U+FFFD;
/// WTF-8 sequences of lone surrogates come back as those surrogates, so that
/// to_utf8 and to_wide undo each other.
std::wstring to_wide(std::string_view text);

/// UTF-8 of UTF-16 `text`. A lone surrogate is written as its WTF-8 bytes,
/// which the system's UTF-8 check refuses as "not valid text".
std::string to_utf8(std::wstring_view text);

/// UTF-8 of UTF-16 `text` with lone surrogates replaced by U+FFFD.
std::string to_utf8_lossy(std::wstring_view text);

}  // namespace kiv::platform::win32
