// Conversation reset in a direct-message channel: the platform's reset marker makes the harness
// forget the channel's saved conversation, the agents' sessions for it (now for idle agents, on
// return for busy ones), the turn running there (told to rotate its session) and the events still
// queued for it. No reply is posted. Main loop task only.
#pragma once

#include <string>
#include <vector>

#include "base/log_repeats.hpp"
#include "base/uuid.hpp"
#include "harness/routing/routing_ports.hpp"

namespace tavrel {

inline constexpr std::uint16_t kConversationResetKind = 41013;

// Rotates the running turn, invalidates idle sessions, defers the reset for busy agents and
// drains the queue ("conversation reset — rotating channel session"); the drained events' ids.
std::vector<std::string> apply_conversation_reset(RoutingPorts& ports, base::Uuid channel);

// A reset marker: outside a DM only a warning ("conversation reset marker outside a DM —
// ignoring", collapsed by `repeats` when given: anyone posting in the channel can send one per
// event); in a DM the saved conversation is forgotten, then the reset above is applied.
void handle_reset_marker(RoutingPorts& ports, base::Uuid channel, const std::string& author,
                         bool is_dm, log::RepeatedLines* repeats = nullptr);

}  // namespace tavrel
