/*
 * Turns environment variables into the home directory, joins fixed names and ids onto it, and
 * checks and clears what lies there. The creating chain runs from kiv_home_dir through ensure_home
 * and ensure_dir, and murlery_dir and pulse_dir repeat the last step one level down. The looking
 * chain starts at kiv_home_path and skips both creation and check. Nothing is cached, so each call
 * reads the environment anew, and both chains end in the same joins. Failed creations and checks
 * go to fail_fatal, while the removals ignore their errors.
 */
#include "common/murlery.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "common/env_text.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/trust.h"
#include "platform/user_dirs.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kKivHomeFailed = "Failed to create KIV_HOME directory";
constexpr const char* kDefaultHomeFailed = "Failed to create kiv home directory";
constexpr const char* kMurleryFailed = "Failed to create murlery directory";
constexpr const char* kPulseFailed = "Failed to create pulse directory";
constexpr const char* kNoProfile = "LOCALAPPDATA or USERPROFILE must be set on Windows";

// The constant half of a refusal. The path, the fault and its remedy travel as the detail argument
// of fail_fatal.
constexpr const char* kNotOwnDir = "Refusing a directory that is not the user's own";

// Whatever already stands at `dir`, even a plain file, skips creation and goes straight to the
// check. Below a plain file nothing can exist, so there creation is tried and fails with
// `message`.
fs::path ensure_dir(fs::path dir, const char* message) {
  if (!entry_exists(dir)) {
    if (const auto ec = platform::create_private_dirs(dir)) fail_fatal(message, ec);
  }
  // Needed after a creation too, since another process may have made the entry between the test
  // and the creation.
  require_private_dir(dir);
  return dir;
}

// The home is the user's own, and so is what holds it, unless that is a
// system directory where others cannot remove or rename it (the shared
// temporary directory): otherwise another user could put a home of theirs
// in its place.
fs::path ensure_home(fs::path home, const char* message) {
  // Comes first because it also creates missing parents: for a home a/b with `a` missing, there is
  // no holder to examine until this has run.
  ensure_dir(home, message);
  std::error_code ec;
  // Made absolute because a bare relative name such as "kiv" has an empty parent_path, which would
  // leave no holder to examine.
  const fs::path above = fs::absolute(home, ec).parent_path();
  // A root directory is its own parent, so it has no separate holder to check.
  if (!ec && !above.empty() && above != fs::absolute(home, ec)) {
    if (auto distrust = platform::why_distrusted(above, platform::TrustNeed::safe_holder)) {
      fail_fatal(kNotOwnDir, distrust_text(above, *distrust));
    }
  }
  return home;
}

}  // namespace

std::string distrust_text(const fs::path& path, const platform::Distrust& distrust) {
  return fmt::format("{} {}; to mend it: {}", platform::path_to_utf8(path), distrust.fault,
                     distrust.mend);
}

std::optional<std::string> private_dir_problem(const fs::path& dir) {
  if (auto distrust = platform::why_distrusted(dir, platform::TrustNeed::own_private)) {
    return distrust_text(dir, *distrust);
  }
  return std::nullopt;
}

void require_private_dir(const fs::path& dir) {
  if (auto problem = private_dir_problem(dir)) fail_fatal(kNotOwnDir, *problem);
}

// symlink_status looks at the entry itself, not at what a link leads to. A status of type none,
// from a failed query, counts as no entry; ensure_dir then tries the creation.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

fs::path default_kiv_home_dir() {
  if (auto local = non_empty_text_env("LOCALAPPDATA")) {
    return platform::path_from_utf8(*local) / "kiv";
  }
  // Unlike LOCALAPPDATA, an empty value is accepted here and gives the relative path
  // AppData/Local/kiv.
  if (auto profile = text_env("USERPROFILE")) {
    return platform::path_from_utf8(*profile) / "AppData" / "Local" / "kiv";
  }
  // POSIX systems set neither variable: their own data home stands in.
  for (const auto& fallback : platform::data_home_fallbacks()) {
    if (auto dir = non_empty_text_env(fallback.variable)) {
      return platform::path_from_utf8(*dir) / platform::path_from_utf8(fallback.below);
    }
  }
  fail_fatal(kNoProfile, "");
}

// KIV_HOME falls back only when it is unset, empty or not valid text. A usable value that cannot
// be created is fatal and does not lead to the default home.
fs::path kiv_home_dir() {
  if (auto home = non_empty_text_env("KIV_HOME")) {
    return ensure_home(platform::path_from_utf8(*home), kKivHomeFailed);
  }
  return ensure_home(default_kiv_home_dir(), kDefaultHomeFailed);
}

// Must choose among the variables exactly as kiv_home_dir does, or the look-ups would read another
// tree than the one the listener writes.
fs::path kiv_home_path() {
  if (auto home = non_empty_text_env("KIV_HOME")) return platform::path_from_utf8(*home);
  return default_kiv_home_dir();
}

// kiv_home_dir runs first, so trouble with the home is reported under the home's message and
// kMurleryFailed covers the last component alone.
fs::path murlery_dir() { return ensure_dir(kiv_home_dir() / kMurleryName, kMurleryFailed); }

// The perch is not checked either; a caller that uses it as a directory calls require_private_dir
// on it.
fs::path perch_dir(std::string_view murl_id) { return perch_in(murlery_dir(), murl_id); }

fs::path ready_path(std::string_view murl_id) { return ready_in(perch_dir(murl_id)); }

fs::path info_path(std::string_view murl_id) { return info_in(perch_dir(murl_id)); }

fs::path pulse_dir() { return ensure_dir(kiv_home_dir() / kPulsesName, kPulseFailed); }

fs::path murlery_path() { return kiv_home_path() / kMurleryName; }

fs::path perch_path(std::string_view murl_id) { return perch_in(murlery_path(), murl_id); }

fs::path pulse_dir_path() { return kiv_home_path() / kPulsesName; }

fs::path perch_in(const fs::path& murlery, std::string_view murl_id) {
  return murlery / platform::path_from_utf8(murl_id);
}

fs::path registry_in(const fs::path& murlery) { return murlery / kRegistryName; }
fs::path inbox_in(const fs::path& perch) { return perch / kInboxName; }
fs::path ready_in(const fs::path& perch) { return perch / kReadyName; }
fs::path info_in(const fs::path& perch) { return perch / kInfoName; }
fs::path status_in(const fs::path& perch) { return perch / kStatusName; }
fs::path stop_in(const fs::path& perch) { return perch / kStopName; }
fs::path idle_ready_in(const fs::path& perch) { return perch / kIdleReadyName; }
fs::path idle_ready_kept_in(const fs::path& perch) { return perch / kIdleReadyKeptName; }
fs::path has_messages_in(const fs::path& perch) { return perch / kHasMessagesName; }
fs::path spool_in(const fs::path& perch) { return perch / kSpoolName; }
fs::path spool_log_in(const fs::path& perch) { return perch / kSpoolLogName; }
fs::path owner_lock_in(const fs::path& perch) { return perch / kOwnerLockName; }
fs::path takeover_request_in(const fs::path& perch) { return perch / kTakeoverName; }

std::string unpredictable_number() {
  std::uint8_t bytes[8];
  platform::fill_random(bytes, sizeof bytes);
  std::uint64_t value = 0;
  // Shifts the earlier bytes up and adds the next one: six zero bytes followed by 1 and 2 give 1 *
  // 256 + 2 = 258.
  for (const std::uint8_t byte : bytes) value = value << 8 | byte;
  return std::to_string(value);
}

fs::path takeover_temp_in(const fs::path& perch, std::string_view token) {
  return perch / platform::path_from_utf8(
                     fmt::format("{}.{}.{}.tmp", kTakeoverName, token, unpredictable_number()));
}

fs::path pulse_file_in(const fs::path& pulses, std::string_view murl_id) {
  // Appended as text, not set as an extension, so the id "a.b" gives "a.b.json" and keeps its own
  // dot.
  return pulses / platform::path_from_utf8(std::string(murl_id) + kPulseExtension);
}

void remove_file_quietly(const fs::path& path) {
  std::error_code ec;
  // Only files: a directory in the way is left alone, as a file delete would.
  if (fs::is_directory(fs::symlink_status(path, ec))) return;
  // fs::remove would take an empty directory, hence the test before it. A link to a directory
  // passes that test, and only the link is deleted.
  fs::remove(path, ec);
}

std::optional<std::string> remove_planted_link(const fs::path& path) {
  const auto removed = platform::remove_link(path);
  // An empty result and a false one both give none, so the caller learns only that no link was
  // removed.
  if (!removed || !*removed) return std::nullopt;
  return fmt::format(
      "Replaced a link that stood where the system's own file belongs: {} (what it led to is "
      "left as it was)",
      platform::path_to_utf8(path));
}

OwnFileWritten write_own_file(const fs::path& path, std::string_view data) {
  OwnFileWritten written{platform::write_private_file(path, data), std::nullopt};
  if (written.error == std::errc::too_many_symbolic_link_levels) {
    written.replaced_link = remove_planted_link(path);
    // One retry, and only once a link is gone. `error` is that of the last write, so it can be set
    // together with `replaced_link`.
    if (written.replaced_link) written.error = platform::write_private_file(path, data);
  }
  return written;
}

void delete_inbox_messages(const fs::path& inbox) {
  // Only regular files, and never through a link: an inbox that is a link
  // to another directory loses nothing of that directory.
  (void)platform::remove_regular_files(
      inbox, [](const fs::path& name) { return name.extension() == ".msg"; });
}

// Both idle names are deleted because they can name one file, and removing one would leave it
// under the other.
void reset_perch(const fs::path& perch) {
  for (const char* name :
       {kReadyName, kPoisonName, kIdleReadyName, kIdleReadyKeptName, kHasMessagesName}) {
    remove_file_quietly(perch / name);
  }
  delete_inbox_messages(inbox_in(perch));
}

}  // namespace kiv
