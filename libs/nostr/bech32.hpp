// Bech32 (BIP-173 checksum, not bech32m) as Nostr uses it for "npub" and "nsec" texts: a
// human-readable prefix, the separator "1", the data in 5-bit groups and a six-character
// checksum. Pure functions; never throw on input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace tavrel::nostr::bech32 {

struct Bech32Error {
  std::string message;
};

struct Decoded {
  std::string hrp;                 // lower case
  std::vector<std::uint8_t> data;  // the payload as 8-bit bytes
};

// Longest text accepted: Nostr entities may exceed BIP-173's 90 characters.
inline constexpr std::size_t kMaxTextLength = 5000;

// Encodes bytes under a lower-case prefix.
std::string encode(std::string_view hrp, std::span<const std::uint8_t> data);

// Decodes an all-lower-case or all-upper-case text whose checksum holds and whose 5-bit groups
// convert to whole bytes with zero padding bits.
expected<Decoded, Bech32Error> decode(std::string_view text);

}  // namespace tavrel::nostr::bech32
