/*
 * Implements the pool's operations on its slots and records. `try_claim` empties a slot, and
 * `return_agent` refills that same slot after applying the channel resets `defer_channel_reset`
 * recorded while the agent was out. `send_steer` and `result_rx_try_recv` never wait.
 * `switch_idle_agent_model` looks only at agents sitting in their slots.
 */
#include "pool/agents/agent_pool.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "acp/session.hpp"
#include "base/log.hpp"
#include "pool/context/context_fetch.hpp"

namespace tavrel::pool {

AgentPool::AgentPool(
    std::vector<std::optional<OwnedAgent>> slots_in,
    std::pair<runtime::UnboundedSender<PromptResult>, runtime::Receiver<PromptResult>> channel)
    : slots(std::move(slots_in)),
      result_tx(std::move(channel.first)),
      result_rx(std::move(channel.second)) {}

AgentPool AgentPool::from_slots(std::vector<std::optional<OwnedAgent>> slots) {
  return AgentPool(std::move(slots), runtime::unbounded_channel<PromptResult>());
}

std::optional<OwnedAgent> AgentPool::try_claim(std::optional<base::Uuid> preferred_channel) {
  // The slot is reset after the move, so it reads as empty whatever state a moved-from OwnedAgent
  // leaves behind.
  auto take = [](std::optional<OwnedAgent>& slot) {
    std::optional<OwnedAgent> agent(std::move(slot));
    slot.reset();
    return agent;
  };
  // For slots [A, empty, B] where only B holds the preferred channel's session, B is taken. With
  // no match, or no preference, A is taken.
  if (preferred_channel) {
    for (auto& slot : slots) {
      if (slot && slot->sessions.sessions.contains(*preferred_channel)) return take(slot);
    }
  }
  for (auto& slot : slots) {
    if (slot) return take(slot);
  }
  return std::nullopt;
}

void AgentPool::return_agent(OwnedAgent agent) {
  const std::size_t idx = agent.slot;
  if (idx >= slots.size()) {
    throw std::logic_error("return_agent: slot " + std::to_string(idx) + " outside the pool of " +
                           std::to_string(slots.size()));
  }
  // Each reset entry that names this slot loses the slot, and the agent forgets that channel. An
  // entry left empty is erased, so a channel reset while slots 0 and 2 were out stays pending
  // until both agents return.
  for (auto entry = deferred_resets.begin(); entry != deferred_resets.end();) {
    if (entry->second.erase(idx) > 0) agent.sessions.invalidate_channel(entry->first);
    entry = entry->second.empty() ? deferred_resets.erase(entry) : std::next(entry);
  }
  if (slots[idx]) {
    LOG_ERROR(kPoolLogTarget,
              "BUG: return_agent called for slot " + std::to_string(idx) +
                  " which is already occupied — overwriting",
              {"idx", static_cast<std::uint64_t>(idx)});
  }
  slots[idx].emplace(std::move(agent));
}

expected<PromptResult, runtime::TryRecvError> AgentPool::result_rx_try_recv() {
  return result_rx.try_recv();
}

expected<void, SteerError> AgentPool::send_steer(const base::Uuid& channel, SteerRequest request) {
  TaskMeta* meta = nullptr;
  // The first record whose channel matches is used. With no running turn for the channel, the turn
  // is taken as already completed.
  for (auto& [id, record] : in_flight) {
    if (record.channel && *record.channel == channel) {
      meta = &record;
      break;
    }
  }
  if (meta == nullptr) return unexpected(SteerError{SteerError::PromptCompleted{}});
  if (!meta->steer_tx) {
    return unexpected(SteerError{SteerError::Transport{"steer_tx not installed"}});
  }
  // `try_send` tells a full steer queue apart from a closed one; both are reported as transport
  // errors with different text.
  auto sent = meta->steer_tx->try_send(std::move(request));
  if (sent) return {};
  return unexpected(SteerError{SteerError::Transport{
      sent.error().full() ? "no available capacity" : "channel closed"}});
}

std::size_t AgentPool::defer_channel_reset(const base::Uuid& channel) {
  // The set counts each slot once, whatever channel its turn serves. For example, turns in slots 1
  // and 3 mark both slots and return 2.
  std::set<std::size_t> out;
  for (const auto& [id, meta] : in_flight) out.insert(meta.slot);
  if (out.empty()) return 0;
  deferred_resets[channel].insert(out.begin(), out.end());
  return out.size();
}

ModelSwitchResult AgentPool::switch_idle_agent_model(const base::Uuid& channel,
                                                     std::string model_id) {
  // Only the first idle agent holding a session for the channel is considered; a catalogue miss
  // there ends the search without trying another agent.
  for (auto& slot : slots) {
    if (!slot || !slot->sessions.sessions.contains(channel)) continue;
    OwnedAgent& agent = *slot;
    // An agent with no reported capabilities gets the model unchecked. Otherwise the catalogue is
    // checked first, and a rejected model leaves the agent untouched.
    if (agent.capabilities &&
        !acp::model_in_catalog(agent.capabilities->config_options,
                               agent.capabilities->model_state, model_id)) {
      return ModelSwitchResult::kNotOffered;
    }
    agent.configured_model = std::move(model_id);
    agent.model_switched = true;
    // Dropping the channel's session means the next turn there needs a new session, and that new
    // session is where the switched model applies.
    agent.sessions.invalidate_channel(channel);
    return ModelSwitchResult::kSwitched;
  }
  return ModelSwitchResult::kNoIdleAgent;
}

}  // namespace tavrel::pool
