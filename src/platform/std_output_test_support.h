#pragma once

#include <cstdint>
#include <string>

namespace kiv::testing {

/// This process's standard output turned into a pipe that the test holds the
/// reading end of, for the life of the object; then it is put back. What the
/// C library buffered before is flushed first.
class StdoutPipe {
 public:
  /// Throws when the pipe cannot be made.
  StdoutPipe();
  ~StdoutPipe();
  StdoutPipe(const StdoutPipe&) = delete;
  StdoutPipe& operator=(const StdoutPipe&) = delete;

  /// What the pipe holds now, without waiting for more.
  std::string read_available();
  /// Closes the reading end, as a reader that went away does: every later
  /// write to standard output fails.
  void close_reader();

 private:
  // The platform's handles, wide enough for a HANDLE (-1: none).
  std::intptr_t saved_stdout_ = -1;
  std::intptr_t reader_ = -1;
};

}  // namespace kiv::testing
