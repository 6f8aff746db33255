// Lower-case hexadecimal encoding and decoding. Pure functions; never throw on input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::base {

// Lower-case hex of the bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// Decodes hex digits of either letter case. Nothing else is accepted: no "0x", no white space,
// no odd length. Returns nothing on any such input.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// Decodes exactly N bytes (2N digits of either case); nothing on any other input.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex_fixed(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto v = from_hex(text);
  if (!v) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*v)[i];
  return out;
}

// True when every character is a lower-case hex digit (0-9, a-f) and the text is not empty.
bool is_lower_hex(std::string_view text);

}  // namespace tavrel::base
