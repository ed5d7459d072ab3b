#pragma once

// The console modes that the program changes at its start, and puts back as
// it found them at every end the program sees: its return from main, and
// the close of its console once the listener has ended cleanly.

namespace kiv::platform::win32 {

/// Turns on virtual-terminal processing of standard output and error where
/// they are a console that can do it, remembering the modes found.
void prepare_console_modes();

/// Puts back the modes that prepare_console_modes found. Safe to call from
/// any thread, more than once.
void restore_console_modes();

}  // namespace kiv::platform::win32
