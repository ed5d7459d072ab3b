#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

namespace kiv::platform {

/// How a write to standard output ended.
enum class OutputOutcome {
  written,      // every byte went out
  closed,       // the output takes no more: its reader is gone, or it failed
  interrupted,  // the output was full and the stop flag was raised meanwhile
};

class OutputWatch;

/// Writes all of `bytes` to standard output, as they are, past any buffer of
/// the C library (on a console, line by line as write_standard_error
/// writes). While the output is full (its reader stopped reading), the
/// write waits; when a `watch` is given and its flag is raised, it gives up
/// within moments and says so. A stop raised while the output takes bytes
/// does not cut the write short. Part of the bytes may have gone out when it
/// ends early.
OutputOutcome write_standard_output(std::string_view bytes, OutputWatch* watch = nullptr);

/// Lets writes to standard output that wait on a full output give up once
/// `stop` is raised. One serves every write of a listener run, whatever
/// their number: where a blocked write can only be ended from another
/// thread (Windows), the watch keeps one such thread from its first write
/// to its end, asleep while no write waits. `stop` must outlive the watch.
/// Writes through one watch come from one thread at a time.
class OutputWatch {
 public:
  explicit OutputWatch(const std::atomic<bool>& stop);
  OutputWatch(OutputWatch&& other) noexcept;
  OutputWatch& operator=(OutputWatch&& other) noexcept;
  OutputWatch(const OutputWatch&) = delete;
  OutputWatch& operator=(const OutputWatch&) = delete;
  ~OutputWatch();

 private:
  friend OutputOutcome write_standard_output(std::string_view bytes, OutputWatch* watch);
  // The platform's part; its source file says what it holds. None once
  // moved from.
  struct State;
  std::unique_ptr<State> state_;
};

/// Writes all of `text` to standard error in one piece, past any buffer of
/// the C library. Where the stream is a console (Windows), each line goes
/// out with one call as the console's own UTF-16 text, so that no code page
/// can garble it and lines of two processes never mix within a line;
/// everywhere else the bytes go out as they are.
OutputOutcome write_standard_error(std::string_view text);

/// Whether status lines on standard error may carry ANSI colour sequences:
/// true only where standard error is a terminal that interprets them (on
/// Windows, a console with virtual-terminal processing); false for a file or
/// a pipe.
bool standard_error_takes_colours();

/// Whether `bytes` bytes written to standard output now would all go out
/// without waiting: the output is a file, or a pipe with room for them that
/// takes them in one piece. False wherever that cannot be told.
bool standard_output_takes_at_once(std::size_t bytes);

/// Makes a write to an output whose reader is gone fail with an error,
/// rather than ending the process (SIGPIPE ignored on POSIX). Programs this
/// process starts get the default handling back.
void ignore_broken_pipe_signal();

}  // namespace kiv::platform
