// ownership: the listener's hold on its perch, the perch's lock and the
// takeover request of a forced start.
#pragma once

#include "murl/poll.h"

namespace kiv {

/// Takes the perch's lock; refuses (DUPLICATE, 1) when another listener
/// holds it, unless forced: then it asks the owner to give way first.
Step take_ownership(ListenerRun& run);
/// Ends the run when a forced start has asked it to give way; the request
/// is read only when `look_at_request` (news of the perch came). A run
/// without the perch's lock tries to take it in any case.
Step check_takeover(ListenerRun& run, bool look_at_request);

}  // namespace kiv
