/*
 * Parses and verifies owner attestation tags. Both entry points share read_tag_array for the JSON
 * array, its size of four and the "auth" name. parse_auth_tag then checks form only and returns
 * the four texts as a Tag. verify_auth_tag decodes the owner key and signature, rejects an owner
 * equal to the agent, and checks a BIP-340 signature over SHA-256 of build_preimage.
 * validate_conditions splits the conditions on '&' and checks each clause's number with
 * validate_canonical_decimal; every failure comes back as an English text.
 */
#include "core/nip_oa.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/debug_text.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "nostr/hash.hpp"

namespace tavrel::core::nip_oa {
namespace {

constexpr std::string_view kPreimagePrefix = "nostr:agent-auth:";
constexpr std::size_t kTagElements = 4;
constexpr std::size_t kOwnerKeyHexChars = 64;
constexpr std::size_t kSignatureHexChars = 128;
constexpr std::string_view kKindPrefix = "kind=";
// Both created_at prefixes are 11 bytes long; validate_conditions relies on this to cut either one
// with the same length.
constexpr std::string_view kCreatedBeforePrefix = "created_at<";
constexpr std::string_view kCreatedAfterPrefix = "created_at>";

unexpected<std::string> fail(std::string text) { return unexpected(std::move(text)); }

// Exactly `length` characters from 0-9 and a-f: an upper-case letter fails, and so does a
// 63-character key.
bool is_lower_hex_of_length(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Steps shared by reading and verifying: the array, its size and the "auth" name.
expected<std::vector<nlohmann::json>, std::string> read_tag_array(std::string_view tag_json) {
  auto elements = parse_json_array(tag_json);
  // A failure from parse_json_array passes through with its text unchanged.
  if (!elements) return elements;
  // For example, ["auth","x","y"] fails with "auth tag must have 4 elements, got 3".
  if (elements->size() != kTagElements) {
    return fail("auth tag must have 4 elements, got " + std::to_string(elements->size()));
  }
  const nlohmann::json& name = (*elements)[0];
  if (!name.is_string()) return fail("element 0 must be a string");
  const auto& name_text = name.get_ref<const std::string&>();
  // The name is compared exactly, so "Auth" is rejected.
  if (name_text != "auth") return fail("first element must be \"auth\", got \"" + name_text + "\"");
  return elements;
}

}  // namespace

expected<std::vector<nlohmann::json>, std::string> parse_json_array(std::string_view text) {
  auto value = base::parse_json_strict(text);
  if (!value) return fail("invalid JSON: " + value.error().message);
  if (!value->is_array()) return fail("auth tag must be a JSON array");
  // The array is moved out of the parsed value rather than copied.
  return std::move(value->get_ref<nlohmann::json::array_t&>());
}

expected<nostr::Tag, std::string> parse_auth_tag(std::string_view tag_json) {
  auto elements = read_tag_array(tag_json);
  if (!elements) return unexpected(std::move(elements).error());
  auto& e = *elements;
  // Hands out a mutable reference so the strings can be moved out at the end; each call follows
  // the is_string check for that element.
  auto text = [&e](std::size_t i) -> std::string& { return e[i].get_ref<std::string&>(); };

  if (!e[1].is_string()) return fail("element 1 (owner pubkey) must be a string");
  if (!is_lower_hex_of_length(text(1), kOwnerKeyHexChars)) {
    return fail("owner pubkey must be 64 hex chars, got " + base::debug_quoted(text(1)));
  }

  if (!e[2].is_string()) return fail("element 2 (conditions) must be a string");
  // The condition check's own text is returned as it stands, with no prefix added.
  if (auto ok = validate_conditions(text(2)); !ok) return unexpected(std::move(ok).error());

  if (!e[3].is_string()) return fail("element 3 (signature) must be a string");
  if (!is_lower_hex_of_length(text(3), kSignatureHexChars)) {
    return fail("signature must be 128 hex chars, got length " + std::to_string(text(3).size()));
  }

  std::vector<std::string> values;
  values.reserve(kTagElements);
  // Moves all four texts out of the parsed array; `e` is not read after this loop.
  for (std::size_t i = 0; i < kTagElements; ++i) values.push_back(std::move(text(i)));
  auto tag = nostr::Tag::parse(std::move(values));
  if (!tag) return fail("failed to construct Tag: " + tag.error().message);
  return std::move(*tag);
}

expected<nostr::PublicKey, std::string> verify_auth_tag(std::string_view tag_json,
                                                        const nostr::PublicKey& agent_pubkey) {
  auto elements = read_tag_array(tag_json);
  if (!elements) return unexpected(std::move(elements).error());
  const auto& e = *elements;
  // All three type checks run before any decoding, so a non-string in any position fails before
  // the owner key is read.
  if (!e[1].is_string()) return fail("element 1 (owner pubkey) must be a string");
  if (!e[2].is_string()) return fail("element 2 (conditions) must be a string");
  if (!e[3].is_string()) return fail("element 3 (signature) must be a string");
  auto text = [&e](std::size_t i) -> const std::string& {
    return e[i].get_ref<const std::string&>();
  };

  auto owner = nostr::PublicKey::from_hex(text(1));
  if (!owner) return fail("invalid owner pubkey: " + owner.error().message);

  const std::string& conditions = text(2);
  if (auto ok = validate_conditions(conditions); !ok) return unexpected(std::move(ok).error());

  // This check follows the conditions check, so a tag with bad conditions reports that error even
  // when owner and agent are the same key.
  if (*owner == agent_pubkey) {
    return fail("owner and agent pubkeys must differ (self-attestation rejected)");
  }

  auto signature = nostr::Signature::from_hex(text(3));
  if (!signature) return fail("invalid signature hex: " + signature.error().message);

  // The digest covers the caller's agent key, so a signature made for one agent fails for any
  // other.
  const nostr::Sha256Digest digest = nostr::sha256(build_preimage(agent_pubkey, conditions));

  auto owner_xonly = owner->xonly();
  if (!owner_xonly) {
    return fail("owner pubkey xonly conversion failed: " + owner_xonly.error().message);
  }
  // The owner key's x-only form checks the signature against the digest.
  if (!nostr::verify_schnorr(*owner_xonly, digest, *signature)) {
    return fail("signature verification failed: " + std::string(nostr::kIncorrectSignatureText));
  }
  return *owner;
}

// For example, "nostr:agent-auth:" then 64 hex characters, ':' and the conditions; empty
// conditions leave the text ending in ':'.
std::string build_preimage(const nostr::PublicKey& agent_pubkey, std::string_view conditions) {
  std::string out(kPreimagePrefix);
  out += agent_pubkey.to_hex();
  out += ':';
  out += conditions;
  return out;
}

expected<void, std::string> validate_conditions(std::string_view conditions) {
  // An empty conditions string means no clauses and is accepted.
  if (conditions.empty()) return {};
  // Vertical tab is deliberately not on this list.
  if (conditions.find_first_of(" \t\n\f\r") != std::string_view::npos) {
    return fail("conditions must not contain whitespace");
  }
  std::size_t start = 0;
  while (true) {
    // For "kind=1&created_at>5" the loop takes "kind=1", then "created_at>5", and stops when no
    // '&' remains.
    const std::size_t end = conditions.find('&', start);
    const std::string_view clause = conditions.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Catches "&a", "a&" and "a&&b", each of which yields an empty clause.
    if (clause.empty()) return fail("empty clause in conditions (leading/trailing/double '&')");
    expected<void, std::string> ok;
    if (clause.starts_with(kKindPrefix)) {
      ok = validate_canonical_decimal(clause.substr(kKindPrefix.size()), kMaxKindValue, "kind");
    } else if (clause.size() >= kCreatedBeforePrefix.size() &&
               (clause.starts_with(kCreatedBeforePrefix) ||
                clause.starts_with(kCreatedAfterPrefix))) {
      // The label is "created_at<" or "created_at>", so error texts keep the comparison sign.
      const std::string_view label = clause.substr(0, kCreatedBeforePrefix.size());
      ok = validate_canonical_decimal(clause.substr(label.size()), kMaxCreatedAtValue, label);
    } else {
      // Any other clause fails, including "kind" without '=' and a bare "created_at".
      return fail("unsupported clause: " + base::debug_quoted(clause));
    }
    if (!ok) return ok;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

expected<void, std::string> validate_canonical_decimal(std::string_view value, std::uint64_t max,
                                                       std::string_view label) {
  const std::string l(label);
  if (value.empty()) return fail(l + " value must not be empty");
  // "0" alone is accepted, but "07" is rejected.
  if (value.size() > 1 && value[0] == '0') {
    return fail(l + " value has leading zero: " + base::debug_quoted(value));
  }
  // The digit check rejects signs, spaces and hex before from_chars runs.
  for (char c : value) {
    if (c < '0' || c > '9')
      return fail(l + " value is not a valid decimal: " + base::debug_quoted(value));
  }
  std::uint64_t number = 0;
  // A run of digits beyond the 64-bit range makes from_chars report out of range.
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || ptr != value.data() + value.size()) {
    return fail(l + " value out of range: number too large to fit in target type");
  }
  // For example, "kind=65536" fails with "kind value 65536 out of range [0, 65535]".
  if (number > max) {
    return fail(l + " value " + std::to_string(number) + " out of range [0, " +
                std::to_string(max) + "]");
  }
  return {};
}

}  // namespace tavrel::core::nip_oa
