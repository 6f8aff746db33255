/*
 * Derives scoped grant tokens and reads and writes Orv grant records. Derivation feeds a fixed
 * byte layout into an OpenSSL HMAC-SHA256 state: the label, a zero byte, the 16 grant id bytes,
 * then each optional field framed by presence and length; the 32-byte tag becomes lower-case hex.
 * Each reader first checks the record's shape. A FieldCollector then walks the fields by index
 * through a FieldSource, which finds each field by name in an object or by position in an array,
 * and it stops at the first error.
 */
#include "keelbrook_protocol/grant.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "base/hex.hpp"
#include "keelbrook_protocol/record_reader.hpp"

namespace tavrel::keelbrook {

namespace {

// An HMAC-SHA256 computation fed piece by piece. Failures of the crypto library here can only
// mean it is broken or out of memory, so they are treated as broken invariants.
class MacState {
 public:
  // mac_ is declared before ctx_, so the context is freed before the algorithm it was made from.
  explicit MacState(std::span<const std::uint8_t> key)
      : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)), ctx_(nullptr, EVP_MAC_CTX_free) {
    if (!mac_) throw std::runtime_error("HMAC is unavailable");
    ctx_.reset(EVP_MAC_CTX_new(mac_.get()));
    // The digest name is a modifiable char array because OSSL_PARAM_construct_utf8_string takes a
    // non-const pointer; a size of 0 makes OpenSSL take the length from the terminating zero.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx_ || EVP_MAC_init(ctx_.get(), key.data(), key.size(), params) != 1) {
      throw std::runtime_error("HMAC initialisation failed");
    }
  }

  void update(std::span<const std::uint8_t> bytes) {
    // An empty piece feeds nothing, so the call is skipped; an empty field still differs from an
    // absent one through its framing bytes.
    if (bytes.empty()) return;
    if (EVP_MAC_update(ctx_.get(), bytes.data(), bytes.size()) != 1) {
      throw std::runtime_error("HMAC update failed");
    }
  }
  void update(std::string_view text) {
    update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

  base::SecretBytes finish() {
    // HMAC-SHA256 yields 32 bytes, written straight into a wiping buffer; any other written length
    // is treated as a failure.
    base::SecretBytes tag(32);
    std::size_t written = 0;
    if (EVP_MAC_final(ctx_.get(), tag.data(), &written, tag.size()) != 1 || written != 32) {
      throw std::runtime_error("HMAC finalisation failed");
    }
    return tag;
  }

 private:
  struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  };
  std::unique_ptr<EVP_MAC, MacFree> mac_;
  std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> ctx_;
};

// Absent: one 0x00 byte. Present: 0x01, the length in bytes as a big-endian u64, the bytes.
void update_optional_field(MacState& mac, std::optional<std::string_view> field) {
  if (!field) {
    const std::uint8_t absent = 0x00;
    mac.update({&absent, 1});
    return;
  }
  std::array<std::uint8_t, 9> head{};
  head[0] = 0x01;
  std::uint64_t length = field->size();
  // Big-endian, so i = 0 takes the top byte. Example: a 5-byte field gives the head 01 00 00 00 00
  // 00 00 00 05, followed by the 5 bytes.
  for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  mac.update(head);
  mac.update(*field);
}

MacState scoped_grant_mac(std::span<const std::uint8_t, kProcessGrantSecretBytes> secret,
                          const base::Uuid& grant_id, std::optional<std::string_view> channel_id,
                          std::optional<std::string_view> channel_type) {
  MacState mac(secret);
  // The broker must compute the same sequence (label, zero byte, grant id bytes, channel id,
  // channel type), so any change of order or framing changes every token.
  mac.update(kScopedGrantLabel);
  const std::uint8_t zero = 0x00;
  mac.update({&zero, 1});
  mac.update(grant_id.bytes);
  update_optional_field(mac, channel_id);
  update_optional_field(mac, channel_type);
  return mac;
}

// These lists give both the accepted member names and the array positions. Index i in the readers
// below is the i-th name here, so reordering a list changes which value lands in which field.
const detail::Names kOrvGrantFields = {"grantToken", "grantId",   "expiresAt", "audience",
                                       "routeHash",  "sessionId", "scope",     "actor"};
const detail::Names kOrvScopeFields = {"tenantId",  "accountId",       "workspaceId",
                                       "projectId", "communityId",     "channelId",
                                       "threadId",  "agentInstanceId", "agentRevision"};
const detail::Names kOrvActorFields = {"userId"};

// Reads the record's fields either from an object (by name) or from an array (by position).
// `get(i)` yields the i-th field's value or nullptr when an object lacks it.
class FieldSource {
 public:
  FieldSource(const nlohmann::json& value, detail::Names names) : value_(value), names_(names) {}
  const nlohmann::json* get(std::size_t index) const {
    // at() relies on check_shape having already required exactly one array element per name; an
    // object lookup yields nullptr for an absent member.
    if (value_.is_array()) return &value_.at(index);
    return base::json_member(value_, *(names_.begin() + index));
  }
  std::string_view name(std::size_t index) const { return *(names_.begin() + index); }

 private:
  const nlohmann::json& value_;
  detail::Names names_;
};

// Shape check shared by the three Orv records: an object without unknown members, or an array
// of exactly the field count.
expected<void, JsonReadError> check_shape(const nlohmann::json& value, detail::Names names,
                                          std::string_view record) {
  // For an object, only unknown members are refused here; missing ones are reported later by
  // FieldCollector.
  if (value.is_object()) return detail::refuse_unknown_members(value, names);
  if (value.is_array()) {
    // Example: a scope array of 8 elements gives "invalid length 8, expected struct OrvScope with
    // 9 elements".
    if (value.size() != names.size()) {
      return unexpected(detail::invalid_length(
          value.size(), fmt::format("{} with {} elements", record, names.size())));
    }
    return {};
  }
  return unexpected(detail::invalid_type(value, record));
}

// Collects one record's fields, keeping the first error met.
class FieldCollector {
 public:
  explicit FieldCollector(FieldSource source) : source_(source) {}

  // Once an error is kept, every later call returns at once, so only the first problem met in
  // field order is reported.
  template <class T, class Read>
  void required(std::size_t index, T& out, Read read) {
    if (error_) return;
    const nlohmann::json* v = source_.get(index);
    if (v == nullptr) {
      error_ = detail::missing_field(source_.name(index));
      return;
    }
    store(read(*v), out);
  }

  void optional_text(std::size_t index, std::optional<std::string>& out) {
    if (error_) return;
    const nlohmann::json* v = source_.get(index);
    // An absent optional member leaves out untouched, and null gives none through
    // read_optional_string. In array form no member can be absent, so null is the only way to omit
    // one.
    if (v == nullptr) return;  // absent: none
    store(detail::read_optional_string(*v), out);
  }

  const std::optional<JsonReadError>& error() const { return error_; }

 private:
  template <class R, class T>
  void store(R&& result, T& out) {
    if (!result) {
      error_ = std::move(result).error();
      return;
    }
    out = std::move(*result);
  }

  FieldSource source_;
  std::optional<JsonReadError> error_;
};

}  // namespace

std::optional<base::SecretBytes> decode_process_grant_token(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  // Any text whose length is not 64 gives none before any hex decoding; from_hex_secret then
  // judges the digits.
  if (text.size() != 2 * kProcessGrantSecretBytes) return std::nullopt;
  return base::from_hex_secret(text);
}

base::SecretString derive_scoped_grant_token(
    std::span<const std::uint8_t, kProcessGrantSecretBytes> secret, const base::Uuid& grant_id,
    std::optional<std::string_view> channel_id, std::optional<std::string_view> channel_type) {
  MacState mac = scoped_grant_mac(secret, grant_id, channel_id, channel_type);
  base::SecretBytes tag = mac.finish();
  return base::to_hex_secret(tag.span());
}

expected<OrvScope, JsonReadError> read_orv_scope(const nlohmann::json& value) {
  // Shape comes first, so an unknown member is reported ahead of a missing or mistyped field.
  if (auto shape = check_shape(value, kOrvScopeFields, "struct OrvScope"); !shape) {
    return unexpected(std::move(shape).error());
  }
  OrvScope scope;
  FieldCollector c(FieldSource(value, kOrvScopeFields));
  c.required(0, scope.tenant_id, detail::read_string);
  c.required(1, scope.account_id, detail::read_string);
  c.required(2, scope.workspace_id, detail::read_string);
  c.optional_text(3, scope.project_id);
  c.required(4, scope.community_id, detail::read_string);
  c.required(5, scope.channel_id, detail::read_string);
  c.optional_text(6, scope.thread_id);
  c.required(7, scope.agent_instance_id, detail::read_string);
  c.optional_text(8, scope.agent_revision);
  if (c.error()) return unexpected(*c.error());
  return scope;
}

expected<OrvActor, JsonReadError> read_orv_actor(const nlohmann::json& value) {
  if (auto shape = check_shape(value, kOrvActorFields, "struct OrvActor"); !shape) {
    return unexpected(std::move(shape).error());
  }
  OrvActor actor;
  FieldCollector c(FieldSource(value, kOrvActorFields));
  c.required(0, actor.user_id, detail::read_string);
  if (c.error()) return unexpected(*c.error());
  return actor;
}

expected<OrvGrant, JsonReadError> read_orv_grant(const nlohmann::json& value) {
  if (auto shape = check_shape(value, kOrvGrantFields, "struct OrvGrant"); !shape) {
    return unexpected(std::move(shape).error());
  }
  OrvGrant grant;
  FieldCollector c(FieldSource(value, kOrvGrantFields));
  // The bearer token is built as a wiping string from the JSON text instead of going through
  // read_string, which returns a plain std::string.
  c.required(0, grant.grant_token,
             [](const nlohmann::json& v) -> expected<base::SecretString, JsonReadError> {
               if (!v.is_string()) return unexpected(detail::invalid_type(v, "a string"));
               return base::SecretString(v.get_ref<const std::string&>());
             });
  c.required(1, grant.grant_id, detail::read_uuid);
  c.required(2, grant.expires_at, detail::read_string);
  c.required(3, grant.audience, detail::read_string);
  c.required(4, grant.route_hash, detail::read_string);
  c.required(5, grant.session_id, detail::read_uuid);
  // The nested scope and actor go through their own readers, so each may be an object or an array
  // whatever form the outer record has.
  c.required(6, grant.scope, read_orv_scope);
  c.required(7, grant.actor, read_orv_actor);
  if (c.error()) return unexpected(*c.error());
  return grant;
}

nlohmann::json write_orv_scope(const OrvScope& scope) {
  auto optional = [](const std::optional<std::string>& v) {
    // An absent optional is written as JSON null rather than left out, so every scope key is
    // present.
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  return nlohmann::json{{"tenantId", scope.tenant_id},
                        {"accountId", scope.account_id},
                        {"workspaceId", scope.workspace_id},
                        {"projectId", optional(scope.project_id)},
                        {"communityId", scope.community_id},
                        {"channelId", scope.channel_id},
                        {"threadId", optional(scope.thread_id)},
                        {"agentInstanceId", scope.agent_instance_id},
                        {"agentRevision", optional(scope.agent_revision)}};
}

nlohmann::json write_orv_actor(const OrvActor& actor) {
  return nlohmann::json{{"userId", actor.user_id}};
}

nlohmann::json write_orv_grant(const OrvGrant& grant) {
  // The token is copied out of its wiping string into a plain std::string and then into the JSON
  // value.
  return nlohmann::json{{"grantToken", std::string(grant.grant_token.expose())},
                        {"grantId", grant.grant_id.to_string()},
                        {"expiresAt", grant.expires_at},
                        {"audience", grant.audience},
                        {"routeHash", grant.route_hash},
                        {"sessionId", grant.session_id.to_string()},
                        {"scope", write_orv_scope(grant.scope)},
                        {"actor", write_orv_actor(grant.actor)}};
}

}  // namespace tavrel::keelbrook
