// The rule that text becomes a path only through platform::path_from_utf8,
// checked over the sources. The build's path guard refuses a narrow string
// joined to a path; what it cannot see, a path constructed from one, is
// looked for here.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/path.h"
#include "platform/platform_test_support.h"

namespace kiv::platform {
namespace {
namespace fs = std::filesystem;

// "fs::path(x" or "std::filesystem::path{x" with an argument that is not a
// string literal: on Windows the standard library reads a narrow string in
// the system's code page, not as UTF-8.
const std::regex kNarrowConstruction(R"((\bfs|\bstd::filesystem)::path\s*[({]\s*([^)}\s]))");

bool is_literal_start(const std::string& line, std::size_t pos) {
  return line.compare(pos, 1, "\"") == 0 || line.compare(pos, 3, "u8\"") == 0 ||
         line.compare(pos, 2, "L\"") == 0;
}

std::vector<std::string> narrow_constructions(const fs::path& file, const std::string& shown) {
  std::vector<std::string> found;
  std::ifstream in(file);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string code = line.substr(0, line.find("//"));
    for (std::sregex_iterator it(code.begin(), code.end(), kNarrowConstruction), end; it != end;
         ++it) {
      const auto argument = static_cast<std::size_t>(it->position(2));
      if (!is_literal_start(code, argument)) {
        found.push_back(shown + ":" + std::to_string(number) + ": " + line);
      }
    }
  }
  return found;
}

// Catches: an id, a name or any other text made into a path by the standard
// library's narrow constructor outside the platform layer.
TEST(PathRule, NoPathIsConstructedFromANarrowStringOutsideThePlatformLayer) {
  const fs::path root = path_from_utf8(KIV_SOURCE_DIR);
  if (!fs::is_directory(root / "src")) {
    // Under Wine the source tree may not be reachable by its POSIX name; the
    // rule is about the text of the sources, which the Linux build reads.
    if (!testing::kIsPosix) GTEST_SKIP() << "source tree not reachable: " << KIV_SOURCE_DIR;
    FAIL() << "no source tree at " << KIV_SOURCE_DIR;
  }
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const char* top : {"src", "driver", "bench", "fuzz", "tests"}) {
    if (!fs::is_directory(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const fs::path& file = entry.path();
      std::string shown = path_to_utf8(file.lexically_relative(root));
      std::replace(shown.begin(), shown.end(), '\\', '/');
      if (shown.starts_with("src/platform/")) continue;
      if (file.extension() != ".cpp" && file.extension() != ".h") continue;
      ++files;
      for (std::string& hit : narrow_constructions(file, shown)) found.push_back(std::move(hit));
    }
  }
  EXPECT_GT(files, 50u) << "the walk missed the sources";
  std::string listing;
  for (const std::string& hit : found) listing += hit + "\n";
  EXPECT_TRUE(found.empty()) << "make these paths with platform::path_from_utf8:\n" << listing;
}

}  // namespace
}  // namespace kiv::platform
