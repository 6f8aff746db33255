// SHA-256 and HMAC-SHA256 over OpenSSL EVP. Pure functions; never throw.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrel::nostr {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);

}  // namespace tavrel::nostr
