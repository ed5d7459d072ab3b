#include "platform/std_output.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace kiv::platform {
namespace {

// How often a blocked write looks at its stop flag when no signal wakes it.
// The flag's own signal usually lands on this thread and ends the wait at
// once (poll is never restarted); this bound covers one taken by another.
constexpr int kStopLookMs = 50;

}  // namespace

// A write that waits here waits in poll, in the writing thread itself, so
// the watch needs nothing but the flag.
struct OutputWatch::State {
  const std::atomic<bool>* stop;
};

OutputWatch::OutputWatch(const std::atomic<bool>& stop)
    : state_(std::make_unique<State>(State{&stop})) {}
OutputWatch::OutputWatch(OutputWatch&& other) noexcept = default;
OutputWatch& OutputWatch::operator=(OutputWatch&& other) noexcept = default;
OutputWatch::~OutputWatch() = default;

// A write waits for room with poll, which a signal interrupts whatever the
// handler's restart flag says, and then writes at most PIPE_BUF bytes: a
// pipe that polls writable has room for that many, so the write itself does
// not block where the stop flag could not be seen.
OutputOutcome write_standard_output(std::string_view bytes, OutputWatch* watch) {
  const std::atomic<bool>* stop = watch && watch->state_ ? watch->state_->stop : nullptr;
  while (!bytes.empty()) {
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    const int ready = ::poll(&output, 1, stop ? kStopLookMs : -1);
    if (ready <= 0) {
      if (ready < 0 && errno != EINTR) return OutputOutcome::closed;
      if (stop && stop->load()) return OutputOutcome::interrupted;
      continue;
    }
    if ((output.revents & POLLNVAL) != 0) return OutputOutcome::closed;
    // A reader that went away shows as POLLERR; the write below then fails
    // with EPIPE, which says the same.
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), PIPE_BUF);
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return OutputOutcome::closed;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return OutputOutcome::written;
}

OutputOutcome write_standard_error(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OutputOutcome::closed;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return OutputOutcome::written;
}

// A terminal interprets the sequences; a file or a pipe would keep them as
// bytes that a reader of the text then has to strip.
bool standard_error_takes_colours() { return ::isatty(STDERR_FILENO) == 1; }

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

// A pipe takes a write of at most PIPE_BUF bytes in one piece, and poll
// says writable only while one more such piece fits.
bool standard_output_takes_at_once(std::size_t bytes) {
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  if (!S_ISFIFO(st.st_mode) || bytes > PIPE_BUF) return false;
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return poll(&out, 1, 0) == 1 && out.revents == POLLOUT;
}

}  // namespace kiv::platform
