#pragma once

#include <string>
#include <system_error>

#include "base/result.h"

namespace kiv::platform {

/// Reads this process's standard input to its end, byte for byte (no line
/// ending is translated).
Result<std::string, std::error_code> read_standard_input();

}  // namespace kiv::platform
