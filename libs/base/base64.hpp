// Standard base64 (RFC 4648 alphabet with "=" padding). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::base {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding: the standard alphabet only, padding required to a multiple of four, no white
// space, and unused trailing bits must be zero (so every input has one canonical form).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tavrel::base
