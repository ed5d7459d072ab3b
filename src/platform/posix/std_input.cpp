/*
 * Collects standard input up to its end in pieces of at most 64 KiB; a read error discards what
 * was gathered.
 */
#include "platform/std_input.h"

#include <errno.h>
#include <unistd.h>

namespace kiv::platform {

Result<std::string, std::error_code> read_standard_input() {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::error_code(errno, std::generic_category()));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace kiv::platform
