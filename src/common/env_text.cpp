/*
 * Reads environment variables as text; non_empty_text_env narrows what text_env returns, so to
 * callers of either, invalid UTF-8 looks just like an unset variable.
 */
#include "common/env_text.h"

#include "common/text.h"
#include "platform/env.h"

namespace kiv {

std::optional<std::string> text_env(const std::string& name) {
  auto value = platform::get_env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> non_empty_text_env(const std::string& name) {
  auto value = text_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace kiv
