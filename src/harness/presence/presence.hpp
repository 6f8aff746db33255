// The agent's presence on the platform: a kind-20001 event whose content is the status
// ("online" or "offline"), with no tags, signed by the agent's keys at the current time and
// queued for the relay background task over the websocket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "nostr/keys.hpp"
#include "relay/harness_relay.hpp"

namespace tavrel {

inline constexpr std::uint16_t kPresenceKind = 20001;

// Signs and queues the presence event, waiting for room on the command channel. Succeeds once
// queued; fails with Http "presence sign error: {}" when signing fails, or with the relay's
// "Connection closed" once its background task has ended.
runtime::awaitable<expected<void, relay::RelayError>> publish_presence(
    relay::RelayEventPublisher publisher, std::shared_ptr<const nostr::Keys> keys,
    std::string status);

}  // namespace tavrel
