// Owner-attestation checks for builder callers: the same operations as `core::nip_oa`, with
// every error text returned as `SdkError::InvalidInput` ("invalid input: {text}").
#pragma once

#include <string_view>

#include "base/expected.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "sdk/error.hpp"

namespace tavrel::sdk::nip_oa {

expected<nostr::Tag, SdkError> parse_auth_tag(std::string_view tag_json);
expected<nostr::PublicKey, SdkError> verify_auth_tag(std::string_view tag_json,
                                                     const nostr::PublicKey& agent_pubkey);

}  // namespace tavrel::sdk::nip_oa
