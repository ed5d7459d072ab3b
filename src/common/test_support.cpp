#include "common/test_support.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "common/clock.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/user_dirs.h"

namespace kiv::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  const auto nanos = unix_now_nanos().value_or(0);
  path_ = fs::temp_directory_path() /
          platform::path_from_utf8("kiv-test-" + std::to_string(platform::current_pid()) + "-" +
                                   std::to_string(counter++) + "-" + std::to_string(nanos));
  fs::create_directories(path_);
}

// Everything goes in one pass, each entry after the entries below it. Not
// fs::remove_all: MinGW's lists a directory again after each removal, and on
// Windows a file that is still open (a lock that a run keeps until the
// process ends) stays listed while its deletion is pending, so it would
// delete that file again and again until the process has no handles left.
// Such a file goes when the process ends; its directories stay behind.
TempDir::~TempDir() {
  std::error_code ec;
  std::vector<fs::path> entries;
  // Restore rights a test took away, so that everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code perm_ec;
    if (it->is_directory(perm_ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, perm_ec);
    entries.push_back(it->path());
  }
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) fs::remove(*entry, ec);
  fs::remove(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(platform::get_env(name_)) {
  if (value) {
    platform::set_env(name_, *value);
  } else {
    unset_env(name_);
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    platform::set_env(name_, *saved_);
  } else {
    unset_env(name_);
  }
}

HomeTest::HomeTest()
    : home_(dir_.path() / "home"),
      kiv_home_("KIV_HOME", home_.string()),
      profile_("USERPROFILE", dir_.path().string()),
      force_colours_("CLICOLOR_FORCE", "1"),
      no_colour_("NO_COLOR", std::nullopt) {}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int permission_bits(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return -1;
  return static_cast<int>(status.permissions() & fs::perms::all);
}

fs::path built_program(const std::string& name) {
  return platform::path_from_utf8(KIV_BINARY_DIR) /
         platform::path_from_utf8(platform::executable_file_name(name));
}

}  // namespace kiv::testing

namespace kiv::testing {

platform::ChildOptions built_program_options(const std::string& name,
                                             std::vector<std::string> args) {
  platform::ChildOptions options;
  options.program = built_program(name);
  options.args = std::move(args);
  return options;
}

std::vector<std::string> comparable_environment(std::vector<std::string> entries) {
  if (kIsPosix) return entries;
  static const std::set<std::string> added_by_wine = {
      "WINEDATADIR",  "WINEHOMEDIR",    "WINECONFIGDIR", "WINEDLLDIR0", "WINELOADER",
      "WINEUSERNAME", "WINEUSERLOCALE", "SystemDrive",   "SystemRoot"};
  std::erase_if(entries, [](const std::string& entry) {
    return added_by_wine.contains(entry.substr(0, entry.find('=')));
  });
  std::sort(entries.begin(), entries.end());
  return entries;
}

LiveProcess::LiveProcess() {
  // The helper waits for a file that never comes.
  platform::ChildOptions options = built_program_options("child_helper");
  options.extra_env = {{"CHILD_HELPER_WAIT_FOR", (dir_.path() / "never").string()}};
  auto child = platform::ChildProcess::start(options);
  if (!child) {
    ADD_FAILURE() << "cannot start a live process: " << child.error();
    return;
  }
  child_.emplace(std::move(*child));
}

int run_to_end(const platform::ChildOptions& options, std::chrono::milliseconds limit) {
  auto child = platform::ChildProcess::start(options);
  if (!child) {
    ADD_FAILURE() << "cannot start " << options.program << ": " << child.error();
    return -1;
  }
  const std::optional<int> code = child->wait_for(limit);
  if (!code) ADD_FAILURE() << options.program << " did not end within " << limit.count() << " ms";
  return code.value_or(-1);
}

}  // namespace kiv::testing
