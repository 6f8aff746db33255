/*
 * Builds the presence event from only its kind and the status, signs it with the agent's keys and
 * awaits the relay publisher. A signing failure becomes a relay Http error, so callers see a
 * single error type.
 */
#include "harness/presence/presence.hpp"

#include <string>

namespace tavrel {

runtime::awaitable<expected<void, relay::RelayError>> publish_presence(
    relay::RelayEventPublisher publisher, std::shared_ptr<const nostr::Keys> keys,
    std::string status) {
  nostr::EventTemplate presence;
  presence.kind = kPresenceKind;
  presence.content = std::move(status);
  auto signed_event = nostr::sign_event(std::move(presence), *keys);
  if (!signed_event) {
    co_return unexpected(
        relay::RelayError::http("presence sign error: " + signed_event.error().message));
  }
  co_return co_await publisher.publish_event(std::move(*signed_event));
}

}  // namespace tavrel
