#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kiv::platform {

/// A SHA-256 message authentication code.
using Mac = std::array<std::uint8_t, 32>;

/// Fills `data` with `size` bytes from the system's cryptographic random
/// source. Throws FatalError ("Failed to read random bytes") when the source
/// cannot be read: a predictable value would be worse than none.
void fill_random(std::uint8_t* data, std::size_t size);

/// HMAC-SHA-256 of `message` under `key`.
Mac hmac_sha256(std::string_view key, std::string_view message);

}  // namespace kiv::platform
