// recent_ids: the message ids a listener run printed last, kept in memory.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kiv {

/// How many printed message ids a run keeps in memory. Older ones are asked
/// of the spool, which keeps every id it was given for the rows' lifetime.
inline constexpr std::size_t kRecentIdsKept = 4096;

/// The last `capacity` message ids added, the oldest forgotten first: the
/// fast answer to "was this message printed already?".
class RecentIds {
 public:
  explicit RecentIds(std::size_t capacity = kRecentIdsKept) : capacity_(capacity) {}

  bool contains(const std::string& id) const { return ids_.contains(id); }
  /// Adds `id` (nothing when it is there already), forgetting the oldest
  /// beyond the capacity.
  void add(const std::string& id);
  std::size_t size() const { return order_.size(); }

 private:
  std::size_t capacity_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> ids_;
};

}  // namespace kiv
