// The shared, read-only context of every turn, as far as the conversation read uses it: the
// context message limit, the relay's HTTP client, the agent's key, the agent owner's key, and
// the time limits of the context reads. Built once at start-up; each turn holds a copy (the
// HTTP client is shared by all copies).
#pragma once

#include <cstdint>
#include <optional>

#include "nostr/keys.hpp"
#include "pool/context_fetch.hpp"
#include "relay/rest_client.hpp"

namespace tavrel::pool {

struct PromptContext {
  // How many history messages a turn shows (the configured `context-message-limit`); 0 switches
  // the conversation read off.
  std::uint32_t context_message_limit = 0;
  relay::RestClient rest;
  nostr::PublicKey agent_key;
  // The owner found at start-up; absent without an owner or when its text is no key.
  std::optional<nostr::PublicKey> owner_key;
  ContextLimits limits;
};

}  // namespace tavrel::pool
