/*
 * Counts what unproven senders sent within a sliding window and what of theirs still waits. Taking
 * a frame raises both; the first falls as entries age out on a later take, the second as messages
 * are reported gone. A refused frame adds to neither.
 */
#include "murl/unproven_bounds.h"

#include <algorithm>

namespace kiv {

UnprovenVerdict take_unproven(UnprovenBounds& bounds, const UnprovenLimits& limits,
                              std::size_t payload_bytes, std::size_t stored_bytes,
                              std::chrono::steady_clock::time_point now) {
  // Stopping at the first young entry relies on callers passing times that never go back; an entry
  // exactly 60 seconds old is dropped.
  while (!bounds.recent.empty() && now - bounds.recent.front().at >= kUnprovenRateWindow) {
    bounds.recent_bytes -= bounds.recent.front().bytes;
    bounds.recent.pop_front();
  }
  if (bounds.recent_bytes + payload_bytes > limits.bytes_per_minute) {
    return UnprovenVerdict::over_rate;
  }
  if (bounds.waiting_bytes + stored_bytes > limits.waiting_bytes) {
    return UnprovenVerdict::over_waiting;
  }
  bounds.recent.push_back({now, payload_bytes});
  bounds.recent_bytes += payload_bytes;
  bounds.waiting_bytes += stored_bytes;
  return UnprovenVerdict::taken;
}

void unproven_spooled(UnprovenBounds& bounds, std::int64_t row, std::size_t bytes) {
  if (bytes > 0) bounds.rows[row] = bytes;
}

void unproven_gone(UnprovenBounds& bounds, std::size_t bytes) {
  // The count is unsigned, so subtracting more than it holds would wrap around.
  bounds.waiting_bytes -= std::min(bytes, bounds.waiting_bytes);
}

void unproven_rows_printed(UnprovenBounds& bounds, const std::vector<std::int64_t>& rows) {
  if (bounds.rows.empty()) return;
  for (const std::int64_t row : rows) {
    const auto it = bounds.rows.find(row);
    // Rows not counted here are skipped, and erasing a counted one keeps a repeated report from
    // subtracting twice.
    if (it == bounds.rows.end()) continue;
    unproven_gone(bounds, it->second);
    bounds.rows.erase(it);
  }
}

// Whatever became of the rows (printed, or taken away by a tool), none of
// them waits any more.
void unproven_spool_empty(UnprovenBounds& bounds) {
  for (const auto& [row, bytes] : bounds.rows) unproven_gone(bounds, bytes);
  bounds.rows.clear();
}

}  // namespace kiv
