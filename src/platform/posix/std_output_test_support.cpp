/*
 * Swaps standard output for a pipe while a StdoutPipe lives, so a test can read what was written.
 * The constructor keeps a duplicate of the old descriptor, and the destructor puts it back.
 */
#include "platform/std_output_test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace kiv::testing {

StdoutPipe::StdoutPipe() {
  int fds[2];
  // Text still buffered belongs to the old output and must leave before the swap.
  std::fflush(stdout);
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  saved_stdout_ = ::dup(STDOUT_FILENO);
  if (saved_stdout_ < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
    throw std::runtime_error("cannot redirect standard output");
  }
  ::close(fds[1]);
  reader_ = fds[0];
  // The test reads what is there and never waits for more.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
}

StdoutPipe::~StdoutPipe() {
  // Flushed while the pipe is still in place, so leftover text does not reach the restored output.
  std::fflush(stdout);
  ::dup2(static_cast<int>(saved_stdout_), STDOUT_FILENO);
  ::close(static_cast<int>(saved_stdout_));
  close_reader();
}

std::string StdoutPipe::read_available() {
  std::string data;
  char buffer[65536];
  while (reader_ >= 0) {
    const ssize_t n = ::read(static_cast<int>(reader_), buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // empty now, or no writer left
    }
  }
  return data;
}

void StdoutPipe::close_reader() {
  if (reader_ >= 0) ::close(static_cast<int>(reader_));
  // Marks the reader as closed, so the destructor's call after an earlier one does nothing and
  // read_available returns empty text.
  reader_ = -1;
}

}  // namespace kiv::testing
