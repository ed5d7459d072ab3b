#pragma once

#include <cstdint>

namespace kiv::platform {

/// A handle of the system that wait_for_input can wait on besides its
/// sockets: a directory watch's, or an interrupt slot's. Ready while what it
/// stands for has news.
using WaitHandle = std::intptr_t;

}  // namespace kiv::platform
