/*
 * Reads and sets the process's own environment through the C library, handing out copies; no lock
 * is taken, so set_env must not run while another thread reads.
 */
#include "platform/env.h"

#include <stdlib.h>

extern char** environ;

namespace kiv::platform {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  // Null means unset; a variable set to nothing gives an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> vars;
  // environ itself can be null, as after clearenv().
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    // The first '=' splits: "A=b=c" gives "A" and "b=c".
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
      vars.emplace_back(std::move(text), std::string());
    } else {
      vars.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    }
  }
  return vars;
}

}  // namespace kiv::platform
