#pragma once

#include <string>
#include <string_view>

namespace kiv {

/// Whether `id` can name a listener: one path component that is valid UTF-8,
/// not empty, not "." or "..", and free of "/", "\", NUL and every other
/// control character (an id is printed inside EVENT lines and status lines).
bool is_valid_murl_id(std::string_view id);

/// Why `id` is refused, or the empty text when it is valid.
std::string murl_id_problem(std::string_view id);

}  // namespace kiv
