// The owner's chat commands: "!shutdown" ends the harness, "!cancel" cancels the channel's
// running turn, "!rotate" makes the channel start a new agent session. A command is a kind-9
// event whose whole trimmed text is the command (byte for byte) and that has a "p" tag naming the
// agent; it is carried out only for a manager, and never becomes a turn.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "harness/routing/routing_ports.hpp"
#include "harness/startup/owner.hpp"
#include "relay/tavrel_event.hpp"
#include "runtime/poll.hpp"

namespace tavrel {

enum class OwnerCommand { Shutdown, Cancel, Rotate };

// Whether the event has a "p" tag whose value equals the agent's key byte for byte.
bool names_agent(const nostr::Event& event, std::string_view agent_key_hex);

// The command the event carries, or none.
std::optional<OwnerCommand> owner_command(const nostr::Event& event,
                                          std::string_view agent_key_hex);

// Carries out the event's command when its author is a manager: true (routing ends). False for
// any other event, a command from someone else included (it goes on as an ordinary message).
// `owners` and `ports` outlive the operation.
runtime::awaitable<bool> handle_owner_command(relay::TavrelEvent event, std::string agent_key_hex,
                                              const OwnerCache& owners, RoutingPorts& ports);

}  // namespace tavrel
