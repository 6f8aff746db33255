// Recognises tasks that the hosting platform dispatched to an agent. The agent key text is the
// agent's public key in hex and is compared ignoring ASCII case. Pure; a malformed tag simply
// does not match.
#pragma once

#include <string_view>

#include "nostr/event.hpp"

namespace tavrel::core::hosted_agent {

// True when some tag is ["client", "tavrel-agent-run", <anything>, <agent key>, ...].
bool dispatched_to(const nostr::Event& event, std::string_view agent_key);

// True when the event was posted under the agent's own key, dispatched to it, and carries a
// ["schedule", <non-empty>] tag.
bool is_schedule_task(const nostr::Event& event, std::string_view agent_key);

}  // namespace tavrel::core::hosted_agent
