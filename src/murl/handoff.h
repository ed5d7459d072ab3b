// handoff: the hand-off of a listener's perch to a successor program.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murl/poll.h"

namespace kiv {

// A listener that finds a different listener program installed hands its
// perch to it: it withdraws, starts the successor with the same identity and
// waits for it as a trampoline, passing the successor's exit code on.

/// The successor's arguments: "poll", the id, "listen", then "--psyche" or
/// "--live" according to the run's state.
std::vector<std::string> successor_args(std::string_view murl_id, bool psyche, bool live);

/// The successor's environment: `parent` without MURL_HANDOFF_CHILD and
/// KIV_TRAMPOLINE_GUARD in any letter case, then both set to "1".
std::vector<std::pair<std::string, std::string>> successor_env(
    const std::vector<std::pair<std::string, std::string>>& parent);

/// Main-cycle step 8: when a different listener program is installed, hands
/// the perch to it and waits for it as a trampoline.
Step hand_off_if_successor(ListenerRun& run);

}  // namespace kiv
