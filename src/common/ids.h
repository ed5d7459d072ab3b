#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

/// The longest file name that the systems we run on can hold, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

/// The most that a file name adds to the id it is made from: the pulse
/// file's temporary "<id>.json.<pid>.<number>.tmp", with a pid of up to 10
/// digits and an unpredictable number of up to 20. Every other name (<id>.json.lock, the
/// perch) is shorter.
inline constexpr std::size_t kLongestIdSuffixBytes = 41;

/// The longest id, in bytes of UTF-8: every file that it names fits.
inline constexpr std::size_t kMaxMurlIdBytes = kMaxFileNameBytes - kLongestIdSuffixBytes;

/// Why `id` is not one safe path component, or the empty text: it must be
/// valid UTF-8, not empty, not "." or "..", free of "/", "\", NUL and every
/// other control character (an id is printed inside EVENT lines and status
/// lines), and at most kMaxMurlIdBytes long.
std::string murl_id_component_problem(std::string_view id);

/// Why `id` could not name the same one file on every system we run on, or
/// the empty text: Windows refuses `<>:"|?*` in a file name, drops a final
/// dot or space (so "a." would be the file "a"), and takes CON, PRN, AUX,
/// NUL, COM1-COM9 and LPT1-LPT9, in any case and with any extension, for
/// devices.
std::string murl_id_portability_problem(std::string_view id);

/// Whether `id` is a safe, portable component (both checks above pass).
/// Touches no file.
bool is_valid_murl_id(std::string_view id);

/// Why `id` is refused as a listener's identity in this home, or the empty
/// text when it is usable. Beyond the form checks above it looks at the
/// perches in the home, creating nothing: an id that differs from an existing
/// perch's only in letter case is refused, naming that perch (a file system
/// that ignores case would take the two for one). An id that names an
/// existing perch exactly stays usable even when it is not portable, so that
/// perches made before these checks keep working on the machine that made
/// them.
std::string murl_id_problem(std::string_view id);

}  // namespace kiv
