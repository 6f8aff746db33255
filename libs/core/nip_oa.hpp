// Owner attestation tags: a four-value JSON array ["auth", owner key hex, conditions, signature
// hex] by which an owner vouches, with a BIP-340 signature, for an agent key under a conditions
// string. The owner signs SHA-256 of "nostr:agent-auth:{agent key, lower-case hex}:{conditions}".
//
// Reading checks form only; verifying checks the signature with the owner's key. Every failure
// is a fixed English text returned as a value; nothing is logged or kept. Pure; safe on any
// thread (the signature check uses the process-wide read-only context).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"

namespace tavrel::core::nip_oa {

inline constexpr std::uint64_t kMaxKindValue = 65535;
inline constexpr std::uint64_t kMaxCreatedAtValue = 4294967295;

// The elements of a JSON array, or "invalid JSON: {}" / "auth tag must be a JSON array".
expected<std::vector<nlohmann::json>, std::string> parse_json_array(std::string_view text);

// The tag's four texts, unchanged, after the form checks (owner key and signature must be
// lower-case hex here).
expected<nostr::Tag, std::string> parse_auth_tag(std::string_view tag_json);

// The owner's public key when the signature over the agent key and conditions holds (the owner
// key may be written in either letter case here).
expected<nostr::PublicKey, std::string> verify_auth_tag(std::string_view tag_json,
                                                        const nostr::PublicKey& agent_pubkey);

std::string build_preimage(const nostr::PublicKey& agent_pubkey, std::string_view conditions);

expected<void, std::string> validate_conditions(std::string_view conditions);

// A canonical unsigned decimal from 0 to `max`; `label` opens every message.
expected<void, std::string> validate_canonical_decimal(std::string_view value, std::uint64_t max,
                                                       std::string_view label);

}  // namespace tavrel::core::nip_oa
