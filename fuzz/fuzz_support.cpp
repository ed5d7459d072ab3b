/*
 * Gives file-reading fuzz targets a per-process directory tree and overwrites their input files
 * there.
 */
#include "fuzz_support.h"

#include <fstream>

#include "platform/env.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kiv::fuzz {
namespace fs = std::filesystem;

const fs::path& scratch_home() {
  static const fs::path home = [] {
    const fs::path root =
        fs::temp_directory_path() /
        platform::path_from_utf8("kiv-fuzz-" + std::to_string(platform::current_pid()));
    fs::create_directories(root / "home");
    platform::set_env("KIV_HOME", (root / "home").string());
    // One level above KIV_HOME, so profile files land beside "home", not inside it.
    platform::set_env("USERPROFILE", root.string());
    return root / "home";
  }();
  return home;
}

void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes as this statement ends, flushing the bytes before the target reads
  // them.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<long>(bytes.size()));
}

}  // namespace kiv::fuzz
