#pragma once

// What each implementation of the interrupt hook gives the slot table in
// interrupt.cpp, and what the table gives the hook back. Only the platform
// layer includes this.

#include <chrono>
#include <cstdint>

namespace kiv::platform::interrupt_hook {

/// Installs the process-wide handler; false when it cannot be. Called with
/// the table locked, when the first slot is taken.
bool install();

/// Puts back what was there before the handler. Called with the table
/// locked, when the last slot is given back.
void remove();

/// Raises the flag of every slot that is taken, and says which ones they
/// were (bit i for slot i). It takes no lock and touches only lock-free
/// atomics, so a signal handler may call it.
std::uint64_t raise_taken_flags();

/// Waits until every slot of `raised` has been given back, at most `limit`;
/// false when one is still taken then. It takes no lock, so a listener that
/// gives its slot back meanwhile never waits for it.
bool released_within(std::uint64_t raised, std::chrono::milliseconds limit);

/// Whether any slot is taken right now.
bool any_taken();

/// The handle that wakes the waits of slot `index`'s holder (see
/// InterruptSlot::wait_handle), made quiet: made when the slot is first
/// taken, with the table locked, and kept for the life of the process, so
/// that the handler never touches one that was closed. -1 when none can be
/// made.
std::intptr_t quiet_wake_handle(int index);

/// Makes the wake handle of slot `index` ready, if it has one. Takes no lock
/// and makes only calls that a signal handler may make.
void wake(int index);

}  // namespace kiv::platform::interrupt_hook
