#pragma once

// The text form of a socket address, taken apart and put together without the
// system's help: each implementation of the platform layer hands the host
// part to its own address parser and takes it from its own formatter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::platform {

/// The parts of "a.b.c.d:port" or "[ipv6]:port".
struct AddressText {
  std::string host;  // without the brackets of an IPv6 address
  std::uint16_t port = 0;
  bool v6 = false;
};

/// The parts of `text`; none when it has neither form, its port is not a
/// decimal number up to 65535 written plainly, or its host names a zone
/// ("%"). Whether the host is an address is for the system to say.
std::optional<AddressText> split_socket_address(std::string_view text);

/// The text form of `parts`: "a.b.c.d:port", or "[ipv6]:port" for v6.
std::string join_socket_address(const AddressText& parts);

}  // namespace kiv::platform
