// The shared, read-only context of every turn, as far as the context reads use it: the context
// message limit, the relay's HTTP client, the agent's key, the agent owner's key, the time limits
// of the context reads, the channel-information resolver, the workspace-pulse switch and the
// person's date and time settings. Built once at start-up; each turn holds a copy (the HTTP
// client and the resolver's cache are shared by all copies).
#pragma once

#include <cstdint>
#include <optional>

#include "core/date_time_display.hpp"
#include "nostr/keys.hpp"
#include "pool/context/channel_info.hpp"
#include "pool/context/context_fetch.hpp"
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
  // The resolver the main loop shares; the workspace pulse covers the channels in its cache.
  // Absent, no channel is known to the pulse.
  std::optional<ChannelInfoResolver> channel_info;
  // On unless `--no-workspace-pulse` is given.
  bool workspace_pulse = true;
  std::optional<core::DateTimeDisplay> date_time_display;
};

}  // namespace tavrel::pool
