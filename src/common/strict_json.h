#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace kiv {

/// Parses one whole JSON document, keeping the order of object members.
/// Refused (none): text that is not valid UTF-8, a leading byte-order mark,
/// anything but white space after the document, and an object anywhere in it
/// that holds a key twice.
std::optional<nlohmann::ordered_json> parse_strict_json(std::string_view text);

}  // namespace kiv
