#include "platform/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace kiv::platform {
namespace {

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

std::error_code last_error() { return {errno, std::generic_category()}; }

// O_CLOEXEC is added for every caller, so that no descriptor opened here passes into a program the
// process starts.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write may take only part of the data: if 4 of 10 bytes went out, the next round offers the
    // other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

// The home's own files are opened without following a link at their path
// (O_NOFOLLOW: ELOOP), without waiting (a FIFO there never holds the
// caller up) and only as regular files.
int open_own(const char* path, int flags, mode_t mode = 0) {
  return open_retrying(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
}

std::error_code require_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  return {};
}

// Fills an open, empty owner-only file: its rights set whatever the umask
// took, the data written, flushed when asked, the descriptor closed.
std::error_code fill_private_file(int fd, std::string_view data, bool sync) {
  std::error_code ec;
  if (::fchmod(fd, kPrivateFileMode) != 0) ec = last_error();
  if (!ec) ec = write_all(fd, data);
  if (!ec && sync) ec = fsync_retrying(fd);
  if (::close(fd) != 0 && !ec && errno != EINTR) ec = last_error();
  return ec;
}

}  // namespace

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  // symlink_status() does not follow links, so even a dangling link at `dir` counts as present and
  // is left alone.
  if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return {};
  // Walk up to the first existing ancestor, then create downwards.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) break;
    missing.push_back(p);
    // The root is its own parent, so without this stop the walk would never end.
    if (p == p.parent_path()) break;
  }
  // The deepest directory was pushed first, hence the reverse order: for /a/b/c with only /a
  // present, `missing` holds c, b and mkdir runs for b, then c.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateDirMode) != 0) {
      // Another process may have created the directory since the walk. It is then accepted as it
      // stands, and the continue also skips the chmod, so its rights stay the creator's.
      if (errno == EEXIST) {
        struct stat st {};
        if (::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (std::next(it) == missing.rend()) continue;  // the target itself: any entry counts
      }
      return last_error();
    }
    // The umask may have taken bits away; the rights are ours to set.
    ::chmod(it->c_str(), kPrivateDirMode);
  }
  return {};
}

std::error_code write_private_file(const std::filesystem::path& path, std::string_view data,
                                   bool sync) {
  // Truncated only once it is known to be a regular file of its own.
  const int fd = open_own(path.c_str(), O_WRONLY | O_CREAT, kPrivateFileMode);
  if (fd < 0) return last_error();
  std::error_code ec = require_regular(fd);
  if (!ec && ::ftruncate(fd, 0) != 0) ec = last_error();
  if (ec) {
    ::close(fd);
    return ec;
  }
  return fill_private_file(fd, data, sync);
}

std::error_code write_new_private_file(const std::filesystem::path& path, std::string_view data,
                                       bool sync) {
  const int fd = open_own(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, kPrivateFileMode);
  if (fd < 0) return last_error();
  return fill_private_file(fd, data, sync);
}

Result<bool, std::error_code> remove_link(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Err(last_error());
  }
  if (!S_ISLNK(st.st_mode)) return false;
  // unlink removes the link itself, never what it leads to.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(last_error());
  return true;
}

std::error_code create_private_file_if_missing(const std::filesystem::path& path) {
  // O_EXCL makes the check and the creation one step. A file that is already there keeps its
  // content and rights, and counts as success.
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, kPrivateFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return last_error();
  }
  std::error_code ec;
  if (::fchmod(fd, kPrivateFileMode) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

std::error_code sync_directory_entry(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name such as "x" has an empty parent, which open() would refuse.
  if (dir.empty()) dir = ".";
  const int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return last_error();
  const std::error_code ec = fsync_retrying(fd);
  ::close(fd);
  return ec;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // POSIX renames over a file that readers hold open; they keep the old one.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code link_file(const std::filesystem::path& existing,
                          const std::filesystem::path& name) {
  if (::link(existing.c_str(), name.c_str()) != 0) return last_error();
  return {};
}

std::error_code remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

Result<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = open_retrying(path.c_str(), O_RDONLY);
  if (fd < 0) return Err(last_error());
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::close(fd);
      return Err(ec);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

bool open_files_can_be_removed() {
  // Unlinking and renaming work on names; open descriptors keep the old file.
  return true;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  // Whole seconds and the remainder make one number: 2 s and 5 ns give 2000000005.
  stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return stamp;
}

std::optional<FileStamp> file_size_and_time(const std::filesystem::path& path) {
  auto stamp = file_stamp(path);
  if (stamp) stamp->device = stamp->inode = 0;
  return stamp;
}

namespace {

// A lock file is one of the home's own: never reached through a link.
Result<int, std::error_code> open_lock_file(const std::filesystem::path& lock_path) {
  const int fd = open_own(lock_path.c_str(), O_RDWR | O_CREAT, kPrivateFileMode);
  if (fd < 0) return Err(last_error());
  if (const auto ec = require_regular(fd)) {
    ::close(fd);
    return Err(ec);
  }
  return fd;
}

}  // namespace

Result<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& lock_path) {
  const auto opened = open_lock_file(lock_path);
  if (!opened) return Err(opened.error());
  const int fd = *opened;
  // flock() locks belong to the open file description, so two descriptors
  // opened by two threads of one process exclude each other too.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const auto ec = last_error();
      ::close(fd);
      return Err(ec);
    }
  }
  return FileLock(fd);
}

Result<FileLock, std::error_code> FileLock::acquire_within(const std::filesystem::path& lock_path,
                                                           std::chrono::milliseconds limit) {
  // A holder's lock is looked at again this often while the wait lasts.
  constexpr auto kRetryEvery = std::chrono::milliseconds(1);
  const auto opened = open_lock_file(lock_path);
  if (!opened) return Err(opened.error());
  const int fd = *opened;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    const bool busy = err == EWOULDBLOCK;
    if (!busy || std::chrono::steady_clock::now() >= give_up) {
      ::close(fd);
      return Err(busy ? std::make_error_code(std::errc::timed_out)
                      : std::error_code(err, std::generic_category()));
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
  return FileLock(fd);
}

// The source is left with -1, so only one object ever closes the descriptor and thereby ends the
// lock.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    if (fd_ >= 0) ::close(static_cast<int>(fd_));
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));  // closing the last descriptor releases the lock
}

// readdir reports an error only through errno, which is cleared first.
Result<std::vector<DirectoryEntry>, std::error_code> list_directory(
    const std::filesystem::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return Err(std::error_code(errno, std::generic_category()));
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_directory = ::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(st.st_mode);
    }
    entries.push_back(DirectoryEntry{std::filesystem::path(std::string(name)), is_directory});
  }
  const int err = errno;
  ::closedir(stream);
  if (err != 0) return Err(std::error_code(err, std::generic_category()));
  return entries;
}

// The directory is opened without following a link, and each entry is
// looked at and deleted relative to it, so that neither a link in the
// directory's place nor one among its entries leads elsewhere.
std::error_code remove_regular_files(
    const std::filesystem::path& dir,
    const std::function<bool(const std::filesystem::path&)>& pick) {
  const int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return last_error();
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const auto ec = last_error();
    ::close(fd);
    return ec;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !pick(std::filesystem::path(std::string(name)))) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    (void)::unlinkat(fd, entry->d_name, 0);
  }
  const int err = errno;
  ::closedir(stream);  // closes fd too
  if (err != 0) return std::error_code(err, std::generic_category());
  return {};
}

}  // namespace kiv::platform
