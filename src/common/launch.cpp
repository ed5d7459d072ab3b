#include "common/launch.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/env_text.h"
#include "common/murlery.h"
#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/outside_file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "platform/trust.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPluginId = "kiv@rostra";

// The plug-in record is small; anything larger is not one.
constexpr std::size_t kPluginRecordMaxBytes = 256 * 1024;

// Whether a profile variable is set. One that is empty or otherwise not an
// absolute path counts as unset: it would make every path below it relative
// to the working directory (a project, which could then name the program to
// start).
bool profile_variable_set(const std::string& name) {
  const auto value = text_env(name);
  return value && !value->empty() && platform::path_from_utf8(*value).is_absolute();
}

// The user's profile directory, where the host application keeps its
// settings. POSIX systems set no USERPROFILE; there the home directory plays
// its part. A value that is not valid UTF-8 names no profile.
std::optional<fs::path> profile_dir() {
  if (!profile_variable_set("USERPROFILE")) {
    for (const auto& fallback : platform::profile_fallbacks()) {
      if (profile_variable_set(fallback.variable)) {
        const auto dir = text_env(fallback.variable);
        if (!dir) return std::nullopt;
        return platform::path_from_utf8(*dir) / platform::path_from_utf8(fallback.below);
      }
    }
    return std::nullopt;
  }
  return platform::path_from_utf8(*text_env("USERPROFILE"));
}

}  // namespace

// The record is another program's file: a FIFO or an endless device in its
// place counts as unreadable, as does a record too large to be one.
Result<std::optional<fs::path>, std::string> listener_exe_named_by(const fs::path& record_path) {
  auto text = platform::read_outside_file(record_path, kPluginRecordMaxBytes);
  if (!text) {
    return Err(text.error() == std::errc::file_too_large
                   ? fmt::format("holds more than {} bytes", kPluginRecordMaxBytes)
                   : "cannot be read: " + text.error().message());
  }
  if (!is_valid_utf8(*text)) return Err(std::string("is not UTF-8 text"));
  const auto document = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return Err(std::string("is not JSON"));
  const auto install_path = plugin_install_path(document);
  if (!install_path) return std::optional<fs::path>();
  // A relative path would be resolved in the working directory.
  const fs::path install_dir = platform::path_from_utf8(*install_path);
  if (!install_dir.is_absolute()) {
    return Err(fmt::format("names the install path \"{}\", which is not absolute",
                           show_controls(*install_path)));
  }
  return std::optional<fs::path>(install_dir / platform::path_from_utf8(kListenerProgramName));
}

std::optional<fs::path> plugin_record_path() {
  const auto profile = profile_dir();
  if (!profile) return std::nullopt;
  return *profile / ".claude" / "plugins" / "installed_plugins.json";
}

namespace {

// The program that the record names, whether or not it can be started.
std::optional<fs::path> named_listener_exe(const fs::path& record_path) {
  auto named = listener_exe_named_by(record_path);
  if (!named) return std::nullopt;
  return *named;
}

// How far apart two versions of a file may be written and still show the
// same modification time; a stamp older than this cannot be shared by a
// later write.
constexpr std::int64_t kFileTimeStepNs = 2'000'000'000;

bool older_than_a_step(const std::optional<platform::FileStamp>& stamp, std::int64_t now_ns) {
  return !stamp || stamp->mtime_ns < now_ns - kFileTimeStepNs;
}

std::int64_t system_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each directory from `path` up to the root, `path` itself first. A link on
// the way is skipped: the directory that holds it is checked, and so is the
// way to what it leads to (the canonical path).
std::optional<ProgramDistrust> chain_distrust(const fs::path& path) {
  for (fs::path at = path;; at = at.parent_path()) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) {
      if (auto distrust = platform::why_distrusted(at, platform::TrustNeed::safe_holder)) {
        return ProgramDistrust{at, std::move(*distrust)};
      }
    }
    if (at == at.parent_path() || at.parent_path().empty()) return std::nullopt;
  }
}

}  // namespace

std::optional<ProgramDistrust> program_distrust(const fs::path& exe) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(exe, ec);
  const auto canonical = platform::canonical_path(exe);
  if (ec || !canonical) {
    return ProgramDistrust{exe, {"cannot be resolved", "check that it exists"}};
  }
  if (auto distrust = chain_distrust(absolute)) return distrust;
  return chain_distrust(*canonical);
}

std::optional<std::string> why_program_distrusted(const fs::path& exe) {
  const auto found = program_distrust(exe);
  if (!found) return std::nullopt;
  return distrust_text(found->where, found->distrust);
}

namespace {

// The program that the record names when it may be started: one that can
// be, and that nobody else could have written. Otherwise none, and why not
// in `refusal` (none when no program is named at all or it cannot be
// started).
std::optional<fs::path> startable_listener_exe(const std::optional<fs::path>& exe,
                                               std::optional<std::string>& refusal) {
  refusal.reset();
  if (!exe || !platform::is_user_executable(*exe)) return std::nullopt;
  refusal = why_program_distrusted(*exe);
  if (refusal) return std::nullopt;
  return exe;
}

}  // namespace

std::optional<fs::path> respawn_target_exe(ListenerExeLookup& lookup) {
  if (!lookup.record_known) {
    lookup.record = plugin_record_path();
    lookup.record_known = true;
  }
  if (!lookup.record) return std::nullopt;
  auto record_stamp = platform::file_stamp(*lookup.record);
  if (!record_stamp) {
    lookup.settled = false;
    return std::nullopt;  // nothing to read, as a read that fails
  }
  if (lookup.settled && record_stamp == lookup.record_stamp &&
      (lookup.exe ? platform::file_stamp(*lookup.exe) : std::nullopt) == lookup.exe_stamp) {
    return lookup.answer;
  }
  const std::int64_t now_ns = system_now_ns();
  lookup.record_stamp = record_stamp;
  lookup.exe = named_listener_exe(*lookup.record);
  lookup.exe_stamp = lookup.exe ? platform::file_stamp(*lookup.exe) : std::nullopt;
  lookup.answer.reset();
  // A program that cannot be started may be made executable without a new
  // modification time, so that answer is never kept.
  const bool startable = startable_listener_exe(lookup.exe, lookup.refusal).has_value();
  if (startable) {
    const auto own = platform::current_exe_path();
    if (own && !same_executable(*own, *lookup.exe)) lookup.answer = lookup.exe;
  }
  lookup.settled = (!lookup.exe || !lookup.exe_stamp || startable) &&
                   older_than_a_step(lookup.record_stamp, now_ns) &&
                   older_than_a_step(lookup.exe_stamp, now_ns);
  return lookup.answer;
}

std::optional<fs::path> find_listener_exe() {
  const auto record_path = plugin_record_path();
  if (!record_path) return std::nullopt;
  // Anything but a program that can be started would end every hand-off
  // with a failed launch, after the listener had withdrawn.
  std::optional<std::string> refusal;
  return startable_listener_exe(named_listener_exe(*record_path), refusal);
}

std::optional<std::string> plugin_install_path(const nlohmann::json& document) {
  // Only the first installation counts: a later one never stands in for a
  // first that lacks the member.
  if (!document.is_object()) return std::nullopt;
  const auto plugins = document.find("plugins");
  if (plugins == document.end() || !plugins->is_object()) return std::nullopt;
  const auto installs = plugins->find(kPluginId);
  if (installs == plugins->end() || !installs->is_array() || installs->empty()) {
    return std::nullopt;
  }
  const nlohmann::json& first = installs->front();
  if (!first.is_object()) return std::nullopt;
  const auto path = first.find("installPath");
  if (path == first.end() || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

bool same_executable(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  const auto canonical_a = platform::canonical_path(a);
  const auto canonical_b = platform::canonical_path(b);
  if (!canonical_a || !canonical_b) return false;
  return *canonical_a == *canonical_b;
}

std::optional<fs::path> respawn_target_exe() {
  auto installed = find_listener_exe();
  if (!installed) return std::nullopt;
  const auto own = platform::current_exe_path();
  if (!own) return std::nullopt;
  if (same_executable(*own, *installed)) return std::nullopt;
  return installed;
}

Result<int, std::string> run_child_and_wait(const fs::path& exe,
                                            const std::vector<std::string>& args,
                                            const std::vector<EnvPair>& env) {
  // An empty list means "no environment of its own": the child inherits ours.
  std::optional<std::vector<platform::EnvVar>> child_env;
  if (!env.empty()) child_env = env;
  return platform::spawn_and_wait(exe, args, child_env);
}

}  // namespace kiv
