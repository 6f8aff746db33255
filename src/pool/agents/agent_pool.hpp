// The agent pool: the harness's agents between turns (one slot each) and the records of the
// turns that are running.
//
// The main loop owns the pool and runs every operation on its own task; nothing here locks.
// Turn tasks reach the pool only through the unbounded result channel (each holds a copy of
// `result_tx`), their steer receiver and their control one-shot. The main loop uses
// `result_tx`, `result_rx`, `tasks` and `in_flight` directly: it inserts a `TaskMeta` when it
// spawns a turn into `tasks` and removes it when the turn's result arrives or its task fails.
// Dropping the pool drops its agents (their processes are killed), aborts its tasks and closes
// the result channel.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/expected.hpp"
#include "base/uuid.hpp"
#include "pool/agents/records.hpp"
#include "pool/agents/steer.hpp"
#include "runtime/channel.hpp"
#include "runtime/task_outcome.hpp"
#include "runtime/task_set.hpp"

namespace tavrel::pool {

// What `switch_idle_agent_model` did; the numbers are the ones the owner's control reports.
enum class ModelSwitchResult {
  kSwitched = 0,     // the idle agent holding the channel's session now uses the model
  kNotOffered = 1,   // that agent's model catalogue does not offer the model; nothing changed
  kNoIdleAgent = 2,  // no idle agent holds a session for the channel
};

class AgentPool {
 public:
  // A pool over the given slots (an empty entry for a slot without an agent), with a fresh
  // result channel, no tasks and no records.
  static AgentPool from_slots(std::vector<std::optional<OwnedAgent>> slots);

  AgentPool(AgentPool&&) noexcept = default;
  AgentPool& operator=(AgentPool&&) = delete;
  AgentPool(const AgentPool&) = delete;
  AgentPool& operator=(const AgentPool&) = delete;

  // Takes an agent out of its slot: the lowest slot whose agent holds a session for the
  // preferred channel, else the lowest occupied slot; none when every slot is empty.
  std::optional<OwnedAgent> try_claim(std::optional<base::Uuid> preferred_channel);

  // Puts the agent back into its own slot after forgetting the channels reset while it was out.
  // An occupied slot is logged as a fault and overwritten. A slot outside the pool is a broken
  // invariant: throws std::logic_error.
  void return_agent(OwnedAgent agent);

  // A finished turn's result without waiting; `kEmpty` or `kDisconnected` otherwise.
  expected<PromptResult, runtime::TryRecvError> result_rx_try_recv();

  // Hands a steer request to the running turn of the channel without waiting. On failure the
  // request (with its reply sender) is dropped.
  expected<void, SteerError> send_steer(const base::Uuid& channel, SteerRequest request);

  // Marks the channel's conversation as reset for every agent out in a running turn (any of them
  // may hold a session for it); the number of slots marked, 0 when no turn runs.
  std::size_t defer_channel_reset(const base::Uuid& channel);

  // Moves the idle agent that holds a session for the channel to another model for its next
  // session there.
  ModelSwitchResult switch_idle_agent_model(const base::Uuid& channel, std::string model_id);

  // One entry per slot; empty while the slot's agent is out or being replaced.
  std::vector<std::optional<OwnedAgent>> slots;
  runtime::UnboundedSender<PromptResult> result_tx;
  runtime::Receiver<PromptResult> result_rx;
  runtime::TaskSet<void> tasks;
  // The running turns, keyed by the id of their task in `tasks`.
  std::unordered_map<runtime::TaskId, TaskMeta> in_flight;
  // Channels whose sessions the agent of each listed slot forgets when it comes back.
  std::unordered_map<base::Uuid, std::set<std::size_t>> deferred_resets;

 private:
  AgentPool(std::vector<std::optional<OwnedAgent>> slots,
            std::pair<runtime::UnboundedSender<PromptResult>, runtime::Receiver<PromptResult>>
                channel);
};

}  // namespace tavrel::pool
