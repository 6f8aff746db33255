/*
 * Forwards to the core owner-attestation parse and verify functions, passing a success through
 * unchanged and moving each error text into SdkError::InvalidInput, so its message reads "invalid
 * input: " followed by that text.
 */
#include "sdk/nip_oa.hpp"

#include "core/nip_oa.hpp"

namespace tavrel::sdk::nip_oa {

expected<nostr::Tag, SdkError> parse_auth_tag(std::string_view tag_json) {
  auto tag = core::nip_oa::parse_auth_tag(tag_json);
  if (!tag) return unexpected(SdkError{SdkError::InvalidInput{std::move(tag).error()}});
  return std::move(*tag);
}

expected<nostr::PublicKey, SdkError> verify_auth_tag(std::string_view tag_json,
                                                     const nostr::PublicKey& agent_pubkey) {
  auto owner = core::nip_oa::verify_auth_tag(tag_json, agent_pubkey);
  if (!owner) return unexpected(SdkError{SdkError::InvalidInput{std::move(owner).error()}});
  return *owner;
}

}  // namespace tavrel::sdk::nip_oa
