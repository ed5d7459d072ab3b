#pragma once

namespace kiv {

/// Process exit codes of the system's programs.
inline constexpr int kExitOk = 0;
/// A duplicate listener, a failed bind or a failed hand-off launch.
inline constexpr int kExitFailure = 1;
/// Hand-off signals that a trampoline passes on; nothing else uses them.
inline constexpr int kExitHandoffDefer = 2;
inline constexpr int kExitHandoffBubble = 42;
/// Bad arguments or a bad id.
inline constexpr int kExitUsage = 64;
/// A fatal failure.
inline constexpr int kExitFatal = 70;
/// `murl send` cannot tell whether the listener took the message.
inline constexpr int kExitNotConfirmed = 75;

}  // namespace kiv
