/*
 * Builds the process grant. `from_config` requires all three configuration fields, decodes the
 * token, then lets `make` check the secret's length. Any failure along the way yields a null
 * pointer. `scoped_token` hands the grant id, the secret and the optional channel fields to the
 * derivation routine.
 */
#include "pool/agents/process_grant.hpp"

namespace tavrel::pool {

std::optional<KeelbrookProcessGrant> KeelbrookProcessGrant::make(std::string broker_endpoint,
                                                                 base::Uuid grant_id,
                                                                 base::SecretBytes grant) {
  // This length check is what lets `grant()` build its fixed-extent span over `grant_` without a
  // further check.
  if (grant.size() != keelbrook::kProcessGrantSecretBytes) return std::nullopt;
  return KeelbrookProcessGrant(std::move(broker_endpoint), grant_id, std::move(grant));
}

std::shared_ptr<const KeelbrookProcessGrant> KeelbrookProcessGrant::from_config(
    const config::Config& config) {
  if (!config.keelbrook_broker_endpoint || !config.keelbrook_grant_id ||
      !config.keelbrook_grant_token) {
    return nullptr;
  }
  auto secret = keelbrook::decode_process_grant_token(config.keelbrook_grant_token->expose());
  // A token that fails to decode gives the same null result as a missing configuration field.
  if (!secret) return nullptr;
  auto grant =
      make(*config.keelbrook_broker_endpoint, *config.keelbrook_grant_id, std::move(*secret));
  if (!grant) return nullptr;
  return std::make_shared<const KeelbrookProcessGrant>(std::move(*grant));
}

base::SecretString KeelbrookProcessGrant::scoped_token(
    std::optional<std::string_view> channel_id,
    std::optional<std::string_view> channel_type) const {
  return keelbrook::derive_scoped_grant_token(grant(), grant_id_, channel_id, channel_type);
}

}  // namespace tavrel::pool
