#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::platform {

// Paths and text meet here. The system's texts (environment values, ids,
// record members) are UTF-8; a path built from a narrow string by the
// standard library is not decoded as UTF-8 everywhere (MinGW takes each byte
// for a character), so every such path goes through these calls.

/// The path that the UTF-8 `text` names.
std::filesystem::path path_from_utf8(std::string_view text);

/// The path as UTF-8 text. A name that is not text stays as it is: its bytes
/// on POSIX, and on Windows a lone surrogate in its WTF-8 form; either way the
/// system's UTF-8 check refuses it, and path_from_utf8 gives the name back.
std::string path_to_utf8(const std::filesystem::path& path);

/// The UTF-8 text of `path` for a library that opens the file itself
/// (SQLite): as path_to_utf8, except that on Windows a path past the classic
/// length limit comes in its "\\?\" form, which such a library hands on to
/// the system as it is.
std::string path_to_utf8_for_opening(const std::filesystem::path& path);

/// The absolute form of `path` under the names that the file system itself
/// keeps (links followed, "." and ".." gone, and on Windows the letter case
/// of the real entries), or none when it cannot be resolved.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace kiv::platform
