#include "murl/listener_test_support.h"

#include "common/murlery.h"
#include "murl/listener_run.h"

namespace kiv::testing {

ListenerEnding run_listener_with(const ListenerArgs& a) {
  if (!a.spool_timeout) {
    return run_listener(a.id, a.mode, a.force, a.live, a.psyche, a.poll_ms, a.session_id,
                        a.exit_after, a.single_delivery);
  }
  ListenerRun run;
  run.murl_id = a.id;
  run.mode = a.mode;
  run.force = a.force;
  run.live = a.live;
  run.psyche = a.psyche;
  run.poll_ms = a.poll_ms;
  run.session_id = a.session_id;
  run.exit_after_secs = a.exit_after;
  run.single_delivery = a.single_delivery;
  run.spool_timeout = *a.spool_timeout;
  return run_listener(std::move(run));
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
