#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

/// The version that the listener names in its READY line and `murl --version`.
inline constexpr const char* kVersionText = "kiv v1.10.22";

/// How a listener's run ended. Only the listener program turns an ending
/// into a process exit code; everyone else just reads it.
struct ListenerEnding {
  enum class Kind {
    exit,      // the run ended with an exit code
    returned,  // single delivery done in the main cycle: the run returned
  };
  Kind kind = Kind::exit;
  int code = 0;

  static ListenerEnding exit_with(int code) { return {Kind::exit, code}; }
  static ListenerEnding returned() { return {Kind::returned, 0}; }
  bool operator==(const ListenerEnding&) const = default;
};

/// The listener's whole run: set-up, the main cycle and one ending. Fatal
/// conditions throw FatalError.
ListenerEnding run_listener(std::string murl_id, std::string mode, bool force, bool live,
                            bool psyche, std::uint64_t poll_ms,
                            std::optional<std::string> session_id,
                            std::optional<std::uint64_t> exit_after_secs, bool single_delivery);

/// The longest single wait of the main cycle: `poll_ms` is capped to this.
inline constexpr std::uint64_t kMaxPollMs = 2147483647;

/// When the cycle's wait ends: after `poll_ms`, or earlier when the second
/// `next_due` (an epoch) begins sooner. The alarm bound uses the exact time
/// left until that second starts, so an alarm fires within moments of it.
std::chrono::steady_clock::time_point listener_deadline(std::uint64_t poll_ms,
                                                        std::optional<std::int64_t> next_due);

/// Whether the perch of `murl_id` in `murlery` holds a stop request.
bool stop_requested(std::string_view murl_id, const std::filesystem::path& murlery);
/// Deletes the stop request, ignoring failure.
void clear_stop_request(std::string_view murl_id, const std::filesystem::path& murlery);

}  // namespace kiv
