#include "platform/child_process.h"

#include <utility>

// What a child process record does the same way on every system; closing
// its handles is each implementation's own.

namespace kiv::platform {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      process_(std::exchange(other.process_, -1)),
      output_(std::exchange(other.output_, -1)),
      exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close_all();
    pid_ = other.pid_;
    process_ = std::exchange(other.process_, -1);
    output_ = std::exchange(other.output_, -1);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { close_all(); }

}  // namespace kiv::platform
