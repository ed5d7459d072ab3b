#pragma once

// What each implementation of the interrupt hook gives the slot table in
// interrupt.cpp, and what the table gives the hook back. Only the platform
// layer includes this.

namespace kiv::platform::interrupt_hook {

/// Installs the process-wide handler; false when it cannot be. Called with
/// the table locked, when the first slot is taken.
bool install();

/// Puts back what was there before the handler. Called with the table
/// locked, when the last slot is given back.
void remove();

/// Raises the flag of every slot that is taken: all that a handler does. It
/// takes no lock and touches only lock-free atomics, so a signal handler may
/// call it.
void raise_taken_flags();

/// Whether any slot is taken right now.
bool any_taken();

}  // namespace kiv::platform::interrupt_hook
