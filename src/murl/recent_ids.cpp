/*
 * Pairs a set for lookup with a queue for age.
 */
#include "murl/recent_ids.h"

namespace kiv {

void RecentIds::add(const std::string& id) {
  if (capacity_ == 0 || !ids_.insert(id).second) return;
  order_.push_back(id);
  if (order_.size() > capacity_) {
    // Erased before the pop, which destroys the string front() refers to.
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace kiv
