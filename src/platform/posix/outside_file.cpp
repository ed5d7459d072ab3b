#include "platform/outside_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Reads at most `limit` bytes more into `content`; false on a read error.
bool read_up_to(int fd, std::string& content, std::size_t limit, std::error_code& ec) {
  char buffer[65536];
  while (limit > 0) {
    const std::size_t want = limit < sizeof buffer ? limit : sizeof buffer;
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      return false;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    limit -= static_cast<std::size_t>(n);
  }
  return true;
}

Result<std::string, std::error_code> read_bounded(const std::filesystem::path& path,
                                                  std::size_t max_bytes, int link_flag) {
  int fd;
  do {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | link_flag);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(last_error());
  struct stat st {};
  std::error_code ec;
  if (::fstat(fd, &st) != 0) {
    ec = last_error();
  } else if (!S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
  }
  std::string content;
  // One byte past the bound tells a file that is too large, also one that
  // grows while it is read.
  if (!ec && read_up_to(fd, content, max_bytes + 1, ec) && content.size() > max_bytes) {
    ec = std::make_error_code(std::errc::file_too_large);
  }
  ::close(fd);
  if (ec) return Err(ec);
  return content;
}

}  // namespace

Result<std::string, std::error_code> read_outside_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes) {
  return read_bounded(path, max_bytes, 0);
}

Result<std::string, std::error_code> read_own_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes) {
  return read_bounded(path, max_bytes, O_NOFOLLOW);
}

bool is_user_executable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Judged for the effective user, as the system judges a start.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace kiv::platform
