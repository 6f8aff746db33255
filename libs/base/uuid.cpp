/*
 * Parses UUID text into 16 bytes, writes it back in the 8-4-4-4-12 hyphenated form, and makes
 * random version-4 values from OpenSSL's RAND_bytes. Uuid::parse strips the URN prefix or the
 * braces and hands the rest to parse_plain. normalize_uuid_text chains parse and to_string.
 */
#include "base/uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "base/hex.hpp"

namespace tavrel::base {
namespace {

std::optional<Uuid> parse_plain(std::string_view text) {
  std::string digits;
  if (text.size() == 32) {
    digits = text;
  } else if (text.size() == 36) {
    // Hyphens must sit exactly at 8, 13, 18 and 23 and nowhere else; the other 32 characters are
    // collected for hex decoding.
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits += text[i];
    }
  } else {
    return std::nullopt;
  }
  auto bytes = from_hex_fixed<16>(digits);
  if (!bytes) return std::nullopt;
  return Uuid{*bytes};
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The braced and URN forms wrap the hyphenated form only; the URN prefix is lower case.
  constexpr std::string_view kUrn = "urn:uuid:";
  // A 45-character text can only be the URN form, so one without the lower-case prefix fails
  // instead of falling through to the other forms.
  if (text.size() == kUrn.size() + 36) {
    if (!text.starts_with(kUrn)) return std::nullopt;
    return parse_plain(text.substr(kUrn.size()));
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_plain(text.substr(1, 36));
  }
  return parse_plain(text);
}

Uuid Uuid::v4() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the RFC 4122 variant.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

std::string Uuid::to_string() const {
  std::string hex = to_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::optional<std::string> normalize_uuid_text(std::string_view text) {
  auto u = Uuid::parse(text);
  if (!u) return std::nullopt;
  return u->to_string();
}

}  // namespace tavrel::base

std::size_t std::hash<tavrel::base::Uuid>::operator()(
    const tavrel::base::Uuid& u) const noexcept {
  // FNV-1a over the 16 bytes in order.
  std::size_t h = 1469598103934665603ull;
  for (auto b : u.bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}
