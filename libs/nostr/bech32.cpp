/*
 * Encodes and decodes Bech32. Bytes are regrouped into 5-bit values, each written as one character
 * of kCharset. A six-value checksum, computed by polymod over the expanded prefix and the data, is
 * appended. Decoding checks the characters, the case, the separator and the checksum before
 * regrouping the values back into bytes. Because nsec texts carry secret keys, each scratch buffer
 * is paired with a WipeOnExit guard, so it is wiped on every return path, including the early
 * error returns.
 */
#include "nostr/bech32.hpp"

#include <array>

#include "base/ascii.hpp"
#include "base/secret.hpp"

namespace tavrel::nostr::bech32 {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kChecksumLength = 6;

std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  constexpr std::array<std::uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa,
                                                       0x3d4233dd, 0x2a1462b3};
  // The checksum state starts at 1. Each value shifts five bits in, and the five bits pushed out
  // at the top choose which generator constants are xored in. A text whose checksum holds gives
  // exactly 1.
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGenerator[i];
    }
  }
  return chk;
}

// Turns the prefix into the high three bits of each character, a zero, then the low five bits of
// each, so the checksum covers the prefix. For example, "npub" gives 4 + 1 + 4 = 9 values.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 31);
  return out;
}

// nsec texts pass through here: scratch buffers are wiped before they are released.
template <class Buffer>
struct WipeOnExit {
  // Holds a reference, so the guard must be declared after its buffer. It is then destroyed first
  // and wipes the buffer while it still exists. Only size() bytes are wiped, not spare capacity.
  Buffer& buffer;
  ~WipeOnExit() { base::secure_wipe(buffer.data(), buffer.size()); }
};

int charset_index(char c) {
  const auto pos = kCharset.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

// The prefix is used as given: it is neither lower-cased nor checked.
std::string encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  // 8-bit bytes to 5-bit groups, zero-padded.
  std::vector<std::uint8_t> groups;
  WipeOnExit<std::vector<std::uint8_t>> wipe_groups{groups};
  // This is ceil(8n / 5). For example, 32 bytes give 256 bits, which is 51 full groups plus 1 bit,
  // so 52 groups.
  groups.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    // Bits shifted out of the top of the 32-bit accumulator are lost, but never more than 12 low
    // bits are still pending, so nothing needed is dropped.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups.push_back((acc >> bits) & 31);
    }
  }
  // Leftover bits are padded with zeros on the right. A single 0xFF byte gives the group 31, then
  // 111 padded to 11100, which is 28.
  if (bits > 0) groups.push_back((acc << (5 - bits)) & 31);

  std::vector<std::uint8_t> values = hrp_expand(hrp);
  WipeOnExit<std::vector<std::uint8_t>> wipe_values{values};
  values.reserve(values.size() + groups.size() + kChecksumLength);
  values.insert(values.end(), groups.begin(), groups.end());
  // Six zero placeholders stand in for the checksum. Xoring the result with 1 gives values that
  // make the whole text's polymod come out as 1 when decoded.
  values.insert(values.end(), kChecksumLength, 0);
  const std::uint32_t mod = polymod(values) ^ 1;

  std::string out;
  out.reserve(hrp.size() + 1 + groups.size() + kChecksumLength);
  out.append(hrp);
  out.push_back('1');
  for (std::uint8_t g : groups) out.push_back(kCharset[g]);
  for (std::size_t i = 0; i < kChecksumLength; ++i) {
    // The most significant group comes first: i = 0 takes bits 25 to 29 of `mod`, and i = 5 takes
    // bits 0 to 4.
    out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  }
  return out;
}

expected<Decoded, Bech32Error> decode(std::string_view text) {
  auto fail = [](std::string message) { return unexpected(Bech32Error{std::move(message)}); };
  // The length is checked before any copy is made.
  if (text.size() > kMaxTextLength) return fail("bech32 text too long");
  bool has_lower = false;
  bool has_upper = false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Only printable ASCII other than space is allowed; anything else fails before the case
    // checks.
    if (u < 33 || u > 126) return fail("invalid bech32 character");
    if (c >= 'a' && c <= 'z') has_lower = true;
    if (c >= 'A' && c <= 'Z') has_upper = true;
  }
  if (has_lower && has_upper) return fail("mixed-case bech32 text");
  std::string lower(text);
  WipeOnExit<std::string> wipe_lower{lower};
  for (char& c : lower) c = base::ascii_lower(c);
  // The last "1" is the separator, because "1" is not in kCharset while the prefix may contain
  // one. An empty prefix (sep == 0) is refused.
  const auto sep = lower.rfind('1');
  if (sep == std::string::npos || sep == 0) return fail("missing bech32 separator");
  // At least six characters must follow the separator. The data part itself may be empty.
  if (lower.size() - sep - 1 < kChecksumLength) return fail("bech32 checksum too short");

  Decoded out;
  out.hrp = lower.substr(0, sep);
  std::vector<std::uint8_t> values = hrp_expand(out.hrp);
  WipeOnExit<std::vector<std::uint8_t>> wipe_values{values};
  values.reserve(values.size() + lower.size() - sep - 1);
  const std::size_t data_start = values.size();
  for (std::size_t i = sep + 1; i < lower.size(); ++i) {
    const int idx = charset_index(lower[i]);
    if (idx < 0) return fail("invalid bech32 character");
    values.push_back(static_cast<std::uint8_t>(idx));
  }
  if (polymod(values) != 1) return fail("invalid bech32 checksum");

  // 5-bit groups (without the checksum) back to bytes; padding must be under 5 zero bits.
  out.data.reserve((values.size() - data_start) * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  // Stops before the last six values, which are the checksum. Masking `acc` to 8 bits keeps the
  // shift by 5 from overflowing.
  for (std::size_t i = data_start; i + kChecksumLength < values.size(); ++i) {
    acc = (acc << 5) | values[i];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
    acc &= 0xff;
  }
  // Four or fewer leftover bits, all zero, are allowed. For example, 52 groups give 260 bits, that
  // is 32 bytes with 4 zero bits left over. Five or more leftover bits would be a whole extra
  // group and are refused.
  if (bits >= 5 || ((acc << (8 - bits)) & 0xff) != 0) {
    base::secure_wipe(out.data.data(), out.data.size());  // may be most of an nsec's secret
    return fail("invalid bech32 padding");
  }
  return out;
}

}  // namespace tavrel::nostr::bech32
