#include "platform/trust.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/shell_text.h"

namespace kiv::platform {
namespace {

std::string quoted(const std::filesystem::path& path) { return shell_quoted(path.string()); }

std::string user_name(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  if (entry != nullptr && entry->pw_name != nullptr) return entry->pw_name;
  return std::to_string(uid);
}

}  // namespace

std::optional<Distrust> why_distrusted(const std::filesystem::path& path, TrustNeed need) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Distrust{fmt::format("cannot be looked at ({})", std::strerror(errno)),
                    "check that it exists and that you may enter the directories above it"};
  }
  if (S_ISLNK(st.st_mode)) {
    return Distrust{"is a symbolic link",
                    fmt::format("put the directory itself in its place (rm {})", quoted(path))};
  }
  const uid_t me = ::geteuid();
  const bool owner_ok = st.st_uid == me || (need == TrustNeed::safe_holder && st.st_uid == 0);
  if (!owner_ok) {
    return Distrust{
        fmt::format("belongs to {}, not to {}", user_name(st.st_uid), user_name(me)),
        need == TrustNeed::own_private
            ? fmt::format("remove it (or choose another KIV_HOME) so that it is made anew, or run "
                          "chown {} {} as root",
                          user_name(me), quoted(path))
        : need == TrustNeed::safe_holder ? "install it where only you or root can write"
                                         : "only a file of your own counts: make it yourself"};
  }
  if (need == TrustNeed::users_own) {
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
    return Distrust{"is neither a regular file nor a directory",
                    fmt::format("put a file of your own in its place (rm {})", quoted(path))};
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  // Others may add entries there, but the sticky bit keeps them from
  // removing or renaming what they do not own.
  if (need == TrustNeed::safe_holder && st.st_uid == 0 && S_ISDIR(st.st_mode) &&
      (st.st_mode & S_ISVTX) != 0) {
    return std::nullopt;
  }
  return Distrust{
      (st.st_mode & S_IWOTH) != 0 ? "is writable by others" : "is writable by its group",
      fmt::format("chmod go-w {}", quoted(path))};
}

}  // namespace kiv::platform
