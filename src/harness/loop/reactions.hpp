// The eyes reaction taken back from events dropped from the queue when the agent left their
// channel: a detached task that handles the events one after another, each query and each
// submission within 1 s, and only logs what fails.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nostr/keys.hpp"
#include "relay/rest_client.hpp"
#include "runtime/poll.hpp"

namespace tavrel {

inline constexpr std::string_view kSeenReaction = "👀";
inline constexpr auto kReactionStepLimit = std::chrono::seconds(1);

// Removes the agent's first eyes reaction from each event (lower-case hex ids, in order).
runtime::awaitable<void> remove_seen_reactions(relay::RestClient client,
                                               std::shared_ptr<const nostr::Keys> keys,
                                               std::vector<std::string> event_ids,
                                               runtime::Clock::duration step_limit =
                                                   kReactionStepLimit);

}  // namespace tavrel
