#pragma once

#include <atomic>
#include <optional>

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

 private:
  explicit InterruptSlot(int index) : index_(index) {}
  void release();
  int index_ = -1;
};

/// Makes the hook answer termination requests (SIGTERM, SIGHUP on POSIX) as
/// well as Ctrl-C. The listener program calls it once, before any listener
/// starts, so that a listener stopped by its service manager withdraws
/// cleanly.
void also_interrupt_on_termination();

/// Delivers an interrupt to this process as Ctrl-C would (for tests).
void raise_interrupt();

}  // namespace kiv::platform
