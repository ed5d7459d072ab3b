#pragma once

#include <atomic>
#include <optional>

#include "platform/wait_handle.h"

namespace kiv::platform {

// The console interrupt hook. A process-wide handler stores true into the
// flag of every listener that holds a slot; it does nothing else. The first
// slot taken installs the handler, the last one given back restores what was
// there before.

/// A listener's claim on an interrupt flag.
class InterruptSlot {
 public:
  /// Takes a free slot with a cleared flag, installing the handler if this is
  /// the first; none when every slot is taken or the handler cannot be
  /// installed.
  static std::optional<InterruptSlot> acquire();

  InterruptSlot(InterruptSlot&& other) noexcept;
  InterruptSlot& operator=(InterruptSlot&& other) noexcept;
  InterruptSlot(const InterruptSlot&) = delete;
  InterruptSlot& operator=(const InterruptSlot&) = delete;
  ~InterruptSlot();

  /// Whether an interrupt arrived since the slot was taken.
  bool interrupted() const;
  /// The flag itself, for raising it by hand.
  std::atomic<bool>& flag() const;
  /// Ready once an interrupt arrived since the slot was taken, so that a
  /// wait (wait_for_input) ends at it; -1 when the system gave none, and a
  /// wait then sees the flag only when it ends. Raising the flag by hand
  /// does not make it ready.
  WaitHandle wait_handle() const;

 private:
  explicit InterruptSlot(int index) : index_(index) {}
  void release();
  int index_ = -1;
};

/// Makes the hook answer termination requests (SIGTERM, SIGHUP on POSIX; on
/// Windows the close of the console, log-off and shutdown) as well as
/// Ctrl-C. The listener program calls it once, before any listener starts,
/// so that a listener stopped by its service manager or its closed window
/// withdraws cleanly. Windows ends the process as soon as the handler of such
/// an event returns (and at the latest a few seconds after the event): there
/// the handler waits, within those seconds, until every listener it stopped
/// has ended its run and given its slot back.
void also_interrupt_on_termination();

/// Delivers an interrupt to this process as Ctrl-C would (for tests).
void raise_interrupt();

/// Delivers a termination request to this process as a SIGTERM or the close
/// of its console would (for tests). On Windows the handler runs on a new
/// thread, as the console runs it, and this returns when the handler has
/// returned: the moment at which Windows would end the process.
void raise_termination();

}  // namespace kiv::platform
