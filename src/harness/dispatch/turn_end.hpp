// The end of a turn as the main loop handles it: a turn result settles its batch and returns or
// replaces its agent (`handle_prompt_result`); a turn task that failed without a result has its
// batch requeued and its slot refilled (`recover_panicked_agent`, `drain_ready_join_results`);
// an acknowledged steer joins the running turn's batch copy (`keep_accepted_steer`).
//
// Runs on the main loop's task only, over state the loop owns; nothing here waits. The work
// handed elsewhere (replacement agents, failure notices) runs in tasks of its own with copies of
// what it needs. Every function carries out the decisions of completion.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "harness/dispatch/dispatch.hpp"
#include "harness/slots/pool_start.hpp"
#include "harness/slots/respawn.hpp"
#include "harness/slots/slot_circuit.hpp"
#include "observer.hpp"
#include "pool/agents/agent_pool.hpp"
#include "pool/agents/records.hpp"
#include "pool/agents/steer.hpp"
#include "queue/batch.hpp"
#include "queue/event_queue.hpp"
#include "relay/rest_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_outcome.hpp"

namespace tavrel {

// What the end of a turn needs of the loop besides the pool and the queue: where replacements
// and notices run, how replacements start, the turn limit, the slots' circuits, the respawn
// channel and task set, and the optional observer bus and REST client. All references point
// into the loop's own state and live as long as the call.
struct TurnSupervision {
  runtime::Executor executor;
  const PoolStartup& launch;
  std::uint64_t max_turn_duration_secs = 0;
  std::vector<SlotCircuit>& circuits;
  const RespawnSender& respawn_tx;
  RespawnTasks& respawn_tasks;
  const std::optional<observer::ObserverHandle>& observer;
  const std::optional<relay::RestClient>& rest;
};

// Channels the agent was removed from.
using RemovedChannels = std::set<base::Uuid>;

// Settles a turn result: the slot's running-turn records are removed, the batch is settled
// (dropped, kept as interrupted, dead-lettered with a notice, or requeued), the channel leaves
// the in-flight state (the heartbeat flag clears for a heartbeat), the removed channels are
// forgotten by the agent, and the agent goes back to its slot or is replaced. True when the
// replacement was refused and no agent is left at all ("all agents dead — exiting" is logged).
bool handle_prompt_result(TurnSupervision& sup, pool::AgentPool& pool, queue::EventQueue& queue,
                          pool::PromptResult result, bool& heartbeat_in_flight,
                          const RemovedChannels& removed_channels);

// The runtime's description of a task that did not end normally ("task 7 panicked: …", "task 7
// was cancelled"), as every log and record that reports a failed turn, wake or drained task
// prints it.
std::string task_failure_text(const runtime::TaskEnd<void>& end);

// Puts right a turn task that ended without its result: requeues (or drops, or gives up on) the
// batch of its record, clears the channel's in-flight state and typing entry or the heartbeat
// flag, reports "agent_panic" and starts a replacement as the slot's circuit allows. A task id
// without a record is only logged.
void recover_panicked_agent(TurnSupervision& sup, pool::AgentPool& pool, queue::EventQueue& queue,
                            const runtime::TaskEnd<void>& failure, bool& heartbeat_in_flight,
                            const RemovedChannels& removed_channels, TypingMap& typing);

// Handles, without waiting, every turn task that has already ended with a failure. True when
// afterwards no slot holds an agent, no turn runs and no replacement is under way.
bool drain_ready_join_results(TurnSupervision& sup, pool::AgentPool& pool,
                              queue::EventQueue& queue, bool& heartbeat_in_flight,
                              const RemovedChannels& removed_channels, TypingMap& typing);

// True when no slot holds an agent, no turn runs and no slot has a replacement under way.
bool no_agent_alive(const pool::AgentPool& pool, const std::vector<SlotCircuit>& circuits);

// Posts `text` as a failure notice to the batch's place in a detached task; without a REST
// client nothing is posted. Failures are only logged by that task.
void spawn_failure_notice(const runtime::Executor& executor,
                          const std::optional<relay::RestClient>& rest,
                          const queue::FlushBatch& batch, std::string text);

// On a `Success` acknowledgement of a steer, keeps the withheld event in the running turn's batch
// copy of the channel, so a turn task that fails afterwards requeues it with the rest. Called
// before the queue removes the withheld event; any other answer changes nothing.
void keep_accepted_steer(pool::AgentPool& pool, const queue::EventQueue& queue,
                         const base::Uuid& channel, std::string_view event_id,
                         const std::optional<pool::SteerAck>& ack);

}  // namespace tavrel
