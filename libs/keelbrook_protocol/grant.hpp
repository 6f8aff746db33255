// Keelbrook grant credentials: the process grant's text form, the per-request scoped grant token
// derived from it, and the Orv grant the broker issues for one hosted assistant session.
//
// Everything here is pure: no I/O, no state, no logging. Secrets travel in the wiping types of
// base/secret.hpp: the decoded process grant secret, every derived scoped token and the Orv
// grant's bearer token are overwritten before their storage is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "keelbrook_protocol/json_error.hpp"

namespace tavrel::keelbrook {

inline constexpr std::size_t kProcessGrantSecretBytes = 32;

// Domain-separation label fed first into every scoped grant token MAC (35 ASCII bytes; a zero
// byte follows it). The broker computes the same MAC, so this text must never change.
inline constexpr std::string_view kScopedGrantLabel = "tavrel-keelbrook-scoped-grant-token";
static_assert(kScopedGrantLabel.size() == 35);

// Decodes the configured process grant token: exactly 64 hexadecimal digits of either letter
// case, taken as received (no trimming, no "0x"). Nothing for any other text.
std::optional<base::SecretBytes> decode_process_grant_token(std::string_view text);

// The scoped grant token: HMAC-SHA256 keyed with the process grant secret over the label, the
// grant id's 16 bytes and the optional channel id and channel type (an absent field and an empty
// one are framed differently). Always 64 lower-case hexadecimal characters; cannot fail.
base::SecretString derive_scoped_grant_token(
    std::span<const std::uint8_t, kProcessGrantSecretBytes> secret, const base::Uuid& grant_id,
    std::optional<std::string_view> channel_id, std::optional<std::string_view> channel_type);

// What an Orv grant is limited to.
struct OrvScope {
  std::string tenant_id;
  std::string account_id;
  std::string workspace_id;
  std::optional<std::string> project_id;
  std::string community_id;
  std::string channel_id;
  std::optional<std::string> thread_id;
  std::string agent_instance_id;
  std::optional<std::string> agent_revision;

  friend bool operator==(const OrvScope&, const OrvScope&) = default;
};

// The user an Orv grant acts for.
struct OrvActor {
  std::string user_id;

  friend bool operator==(const OrvActor&, const OrvActor&) = default;
};

// The credential the broker issues for one hosted assistant session. Move-only: its bearer token
// is wiped (whole capacity) when the grant is destroyed.
struct OrvGrant {
  base::SecretString grant_token;
  base::Uuid grant_id;
  std::string expires_at;  // RFC 3339 text, parsed by the holder
  std::string audience;
  std::string route_hash;
  base::Uuid session_id;
  OrvScope scope;
  OrvActor actor;
};

// Readers from a JSON value: an object (unknown members refused, missing required ones refused)
// or an array of the field values in declaration order. A member given twice cannot survive in
// a parsed value; the strict text parser (base/json.hpp) refuses it before this point.
expected<OrvScope, JsonReadError> read_orv_scope(const nlohmann::json& value);
expected<OrvActor, JsonReadError> read_orv_actor(const nlohmann::json& value);
expected<OrvGrant, JsonReadError> read_orv_grant(const nlohmann::json& value);

// Writers to free-form JSON object values: every scope key present (absent ones as null), UUIDs
// hyphenated lower-case. The grant's value carries the bearer token in the clear, as the agent
// session request needs it.
nlohmann::json write_orv_scope(const OrvScope& scope);
nlohmann::json write_orv_actor(const OrvActor& actor);
nlohmann::json write_orv_grant(const OrvGrant& grant);

}  // namespace tavrel::keelbrook
