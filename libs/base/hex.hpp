// Lower-case hexadecimal encoding and decoding. Pure functions; never throw on input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace tavrel::base {

// The value of one hex digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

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

// The same two for secrets, straight into and out of wiping storage, so that no plain copy of
// the digits or the bytes is left behind in a freed buffer.
SecretString to_hex_secret(std::span<const std::uint8_t> bytes);
std::optional<SecretBytes> from_hex_secret(std::string_view text);

// True when every character is a lower-case hex digit (0-9, a-f) and the text is not empty.
bool is_lower_hex(std::string_view text);

}  // namespace tavrel::base
