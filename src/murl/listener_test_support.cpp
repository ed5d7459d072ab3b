#include "murl/listener_test_support.h"

#include "common/murlery.h"

namespace kiv::testing {

ListenerEnding run_listener_with(const ListenerArgs& a) {
  return run_listener(a.id, a.mode, a.force, a.live, a.psyche, a.poll_ms, a.session_id,
                      a.exit_after, a.single_delivery);
}

ListenerThread::ListenerThread(ListenerArgs args) : id_(args.id) {
  future_ = std::async(std::launch::async, [args] { return run_listener_with(args); });
}

ListenerThread::~ListenerThread() {
  if (!future_.valid()) return;
  // The listener may still be starting and write its marker again: keep
  // removing it until the run has ended.
  do {
    remove_file_quietly(ready_path(id_));
  } while (future_.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
}

std::optional<ListenerEnding> ListenerThread::join(std::chrono::milliseconds limit) {
  if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future_.get();
}

}  // namespace kiv::testing
