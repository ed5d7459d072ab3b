#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/test_support.h"
#include "murl/poll.h"

namespace kiv::testing {

/// The arguments of a listener run in a test, with quick defaults.
struct ListenerArgs {
  std::string id = "listener-a";
  std::string mode = "msg";
  bool force = true;
  bool live = true;
  bool psyche = false;
  std::uint64_t poll_ms = 50;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> exit_after;
  bool single_delivery = false;
  /// The spool deadline's length, when a test shortens it.
  std::optional<std::chrono::milliseconds> spool_timeout;

  ListenerArgs with_exit_after(std::uint64_t secs) const {
    ListenerArgs copy = *this;
    copy.exit_after = secs;
    return copy;
  }
  ListenerArgs with_poll_ms(std::uint64_t ms) const {
    ListenerArgs copy = *this;
    copy.poll_ms = ms;
    return copy;
  }
};

/// Runs the listener with `args` on the calling thread.
ListenerEnding run_listener_with(const ListenerArgs& args);

/// A listener on a thread of the test. Destroying it ends the listener (its
/// ready marker is removed) and waits for it.
class ListenerThread {
 public:
  explicit ListenerThread(ListenerArgs args);
  ~ListenerThread();
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;

  /// The run's ending, or none when it has not ended within `limit`.
  std::optional<ListenerEnding> join(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::string id_;
  std::future<ListenerEnding> future_;
};

}  // namespace kiv::testing
