#pragma once

#include <optional>
#include <string>

namespace kiv {

/// The value of an environment variable when it is set and valid UTF-8 text
/// (an empty value included); none otherwise.
std::optional<std::string> text_env(const std::string& name);

/// The same, but an empty value counts as unset too.
std::optional<std::string> non_empty_text_env(const std::string& name);

}  // namespace kiv
