/*
 * Passes path text through byte for byte, as POSIX paths are byte strings already, and resolves
 * paths without throwing.
 */
#include "platform/path.h"

#include <system_error>

namespace kiv::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

std::string path_to_utf8_for_opening(const std::filesystem::path& path) { return path.native(); }

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  // A path with a component that does not exist ends here.
  if (ec) return std::nullopt;
  return canonical;
}

}  // namespace kiv::platform
