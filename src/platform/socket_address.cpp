#include "platform/socket_address.h"

#include <fmt/format.h>

#include <charconv>

namespace kiv::platform {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The limit counts leading zeros too: "00080" gives 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "80x" yields 80 and only the end comparison
  // refuses it.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// No names and no zone ids: a listener publishes a bare loopback address.
std::optional<AddressText> split_socket_address(std::string_view text) {
  AddressText parts;
  std::string_view port_text;
  parts.v6 = !text.empty() && text.front() == '[';
  if (parts.v6) {
    const auto close = text.find(']');
    // With "[::1]" the substr is empty rather than out of range, so the text is refused here.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    parts.host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    // A second colon lands in the port text and fails there, which refuses an unbracketed "::1".
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    parts.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  if (parts.host.find('%') != std::string::npos) return std::nullopt;
  parts.port = *port;
  return parts;
}

std::string join_socket_address(const AddressText& parts) {
  return parts.v6 ? fmt::format("[{}]:{}", parts.host, parts.port)
                  : fmt::format("{}:{}", parts.host, parts.port);
}

}  // namespace kiv::platform
