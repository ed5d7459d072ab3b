#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::platform {

/// The raw value of an environment variable, or none when it is not set.
std::optional<std::string> get_env(const std::string& name);

/// Sets a variable of this process. Not safe to call while other threads
/// read the environment.
void set_env(const std::string& name, const std::string& value);

/// Every variable of this process as (name, value), in the system's order.
std::vector<std::pair<std::string, std::string>> environment();

}  // namespace kiv::platform
