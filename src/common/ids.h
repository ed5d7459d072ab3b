#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

/// The longest file name that the systems we run on can hold, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

/// The most that a file name adds to the id it is made from: the pulse
/// file's temporary "<id>.json.<pid>.<count>.tmp", with a pid of up to 10
/// digits and a count of up to 20. Every other name (<id>.json.lock, the
/// perch) is shorter.
inline constexpr std::size_t kLongestIdSuffixBytes = 41;

/// The longest id, in bytes of UTF-8: every file that it names fits.
inline constexpr std::size_t kMaxMurlIdBytes = kMaxFileNameBytes - kLongestIdSuffixBytes;

/// Whether `id` can name a listener: one path component that is valid UTF-8,
/// not empty, not "." or "..", and free of "/", "\", NUL and every other
/// control character (an id is printed inside EVENT lines and status lines),
/// and at most kMaxMurlIdBytes long.
bool is_valid_murl_id(std::string_view id);

/// Why `id` is refused, or the empty text when it is valid.
std::string murl_id_problem(std::string_view id);

}  // namespace kiv
