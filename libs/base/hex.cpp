/*
 * Encodes bytes as lower-case hex through a sixteen-digit table, high nibble first. Decodes digits
 * of either case through hex_digit_value and refuses odd lengths and any other character. The
 * secret variants do the same directly into SecretString and SecretBytes, and wipe the two-digit
 * stack buffer they build each pair in.
 */
#include "base/hex.hpp"

namespace tavrel::base {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Byte 0xa7 gives kDigits[0xa] = 'a', then kDigits[7] = '7', so "a7".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Both digits were checked above, so each is 0-15; "A7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

SecretString to_hex_secret(std::span<const std::uint8_t> bytes) {
  SecretString out;
  char pair[2];
  for (std::uint8_t b : bytes) {
    pair[0] = kDigits[b >> 4];
    pair[1] = kDigits[b & 0x0f];
    out.append(std::string_view(pair, 2));
  }
  secure_wipe(pair, sizeof pair);
  return out;
}

std::optional<SecretBytes> from_hex_secret(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  SecretBytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;  // `out` wipes itself
    out.data()[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool is_lower_hex(std::string_view text) {
  // An empty text is refused here, although from_hex decodes it to zero bytes.
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tavrel::base
