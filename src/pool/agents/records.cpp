/*
 * Implements the session invalidations and the agent record's helpers. `invalidate` routes a
 * channel source to `invalidate_channel` and otherwise resets only the heartbeat session, its
 * reasoning entry and its turn count. `invalidate_all` empties every map.
 */
#include "pool/agents/records.hpp"

#include <utility>

namespace tavrel::pool {

bool SessionState::invalidate_channel(const base::Uuid& channel) {
  const auto session = sessions.find(channel);
  const bool had_session = session != sessions.end();
  if (had_session) {
    // `reasoning` is keyed by session id, so its entry is erased through the found value before
    // the `sessions` entry (and the iterator with it) goes.
    reasoning.erase(session->second);
    sessions.erase(session);
  }
  // These erases run even without a session, so a channel's `pending_core` entry is also removed
  // here.
  turn_counts.erase(channel);
  pending_core.erase(channel);
  session_canvas.erase(channel);
  scopes.erase(channel);
  grant_expiry.erase(channel);
  return had_session;
}

void SessionState::invalidate(const PromptSource& source) {
  if (const auto channel = source.channel_id()) {
    invalidate_channel(*channel);
    return;
  }
  if (heartbeat_session) reasoning.erase(*heartbeat_session);
  heartbeat_session.reset();
  heartbeat_turns = 0;
}

void SessionState::invalidate_all() {
  sessions.clear();
  heartbeat_session.reset();
  turn_counts.clear();
  pending_core.clear();
  session_canvas.clear();
  scopes.clear();
  grant_expiry.clear();
  reasoning.clear();
  heartbeat_turns = 0;
}

OwnedAgent::OwnedAgent(acp::AcpClient client_in, std::size_t slot_in, std::string name_in,
                       std::uint32_t protocol_version_in,
                       std::optional<std::string> configured_model_in)
    : client(std::move(client_in)),
      configured_model(std::move(configured_model_in)),
      name(std::move(name_in)),
      slot(slot_in),
      protocol_version(protocol_version_in) {}

bool OwnedAgent::has_system_prompt_support() const {
  // An exact string comparison against the stored name.
  if (name == "@agentclientprotocol/claude-agent-acp") return true;
  if (name == "goose") return goose_system_prompt.value_or(false);
  // Any other agent qualifies when its protocol version is 2 or higher; Goose, in contrast, counts
  // as unsupported while its extension is untried.
  return protocol_version >= 2;
}

}  // namespace tavrel::pool
