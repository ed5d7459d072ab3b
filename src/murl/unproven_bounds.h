#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace kiv {

// Senders that did not prove they are this user's (any local process can
// connect to the endpoint) may together keep only so much waiting for the
// agent, and send only so much a minute; beyond that their frames are
// refused, and a sender that can spools or reports them. Proven senders are
// never held to these bounds.

/// The most that messages of unproven senders may keep waiting, together.
inline constexpr std::size_t kMaxUnprovenWaitingBytes = std::size_t{64} << 20;
/// The most payload that unproven senders may send in one minute, together.
inline constexpr std::size_t kMaxUnprovenBytesPerMinute = std::size_t{16} << 20;
/// The window over which kMaxUnprovenBytesPerMinute counts.
inline constexpr std::chrono::seconds kUnprovenRateWindow{60};

/// The two bounds (tests lower them).
struct UnprovenLimits {
  std::size_t waiting_bytes = kMaxUnprovenWaitingBytes;
  std::size_t bytes_per_minute = kMaxUnprovenBytesPerMinute;
};

/// What unproven senders have sent lately and what of it still waits: held
/// in memory or in the spool, unprinted. Rows that a previous run left are
/// not known here; the count starts from nothing at each start.
struct UnprovenBounds {
  struct Sent {
    std::chrono::steady_clock::time_point at;
    std::size_t bytes;
  };
  /// Payloads taken within the rate window, oldest first, and their sum.
  std::deque<Sent> recent;
  std::size_t recent_bytes = 0;
  /// Bytes of taken messages not yet printed, and of those the spool holds,
  /// by row.
  std::size_t waiting_bytes = 0;
  std::map<std::int64_t, std::size_t> rows;
};

/// Why a frame of an unproven sender is refused, if it is.
enum class UnprovenVerdict { taken, over_rate, over_waiting };

/// Takes a frame of `payload_bytes` that will wait as `stored_bytes`, or
/// says which bound it would break (and then counts nothing).
UnprovenVerdict take_unproven(UnprovenBounds& bounds, const UnprovenLimits& limits,
                              std::size_t payload_bytes, std::size_t stored_bytes,
                              std::chrono::steady_clock::time_point now);

/// A taken message of `bytes` went into the spool as row `row`.
void unproven_spooled(UnprovenBounds& bounds, std::int64_t row, std::size_t bytes);
/// A taken message of `bytes` was printed (or will never wait again).
void unproven_gone(UnprovenBounds& bounds, std::size_t bytes);
/// These spool rows were printed and marked.
void unproven_rows_printed(UnprovenBounds& bounds, const std::vector<std::int64_t>& rows);
/// The spool was found holding nothing to print: no row of it waits.
void unproven_spool_empty(UnprovenBounds& bounds);

}  // namespace kiv
