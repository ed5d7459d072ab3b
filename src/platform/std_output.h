#pragma once

#include <atomic>
#include <string_view>

namespace kiv::platform {

/// How a write to standard output ended.
enum class OutputOutcome {
  written,      // every byte went out
  closed,       // the output takes no more: its reader is gone, or it failed
  interrupted,  // the output was full and `stop` was raised meanwhile
};

/// Writes all of `bytes` to standard output, as they are, past any buffer of
/// the C library. While the output is full (its reader stopped reading), the
/// write waits; when `stop` is given and raised, it gives up within moments
/// and says so. A stop raised while the output takes bytes does not cut the
/// write short. Part of the bytes may have gone out when it ends early.
OutputOutcome write_standard_output(std::string_view bytes,
                                    const std::atomic<bool>* stop = nullptr);

/// Makes a write to an output whose reader is gone fail with an error,
/// rather than ending the process (SIGPIPE ignored on POSIX). Programs this
/// process starts get the default handling back.
void ignore_broken_pipe_signal();

}  // namespace kiv::platform
