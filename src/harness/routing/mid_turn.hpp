// A message that reaches a channel while a turn runs there: the question whether it is a separate
// request (`separate_candidate`), the native steer that weaves it into the running turn without
// cancelling it (`try_native_steer`, with a detached waiter for the agent's answer), the handling
// of that answer on the main loop (`apply_steer_ack`), and the one-shot control order to the
// channel's running turn (`signal_in_flight_task`).
//
// Everything but the answer waiter runs on the main loop's task over the loop's pool and queue;
// the waiter touches nothing shared and only sends on the unbounded acknowledgement channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "harness/dispatch/steer_ack.hpp"
#include "keelbrook_protocol/task_routing.hpp"
#include "nostr/event.hpp"
#include "pool/agents/agent_pool.hpp"
#include "pool/agents/steer.hpp"
#include "queue/batch.hpp"
#include "queue/event_queue.hpp"
#include "runtime/channel.hpp"
#include "runtime/poll.hpp"

namespace tavrel {

// What the answer waiter hands to the main loop for one accepted steer.
struct SteerAckEvent {
  std::string event_id;  // the steered event's id, lower-case hex
  // The agent client's answer; none when the answer channel closed unanswered.
  std::optional<pool::SteerAck> ack;
  base::Uuid channel;
  // The turn the steer went to (its turn id): an accepted event joins that turn's batch copy
  // only, never the copy of a later turn in the channel.
  std::string turn_id;
};

using SteerAckSender = runtime::UnboundedSender<SteerAckEvent>;
using SteerAckReceiver = runtime::Receiver<SteerAckEvent>;

// The standing of the steered message's author, when an owner is known.
struct OwnerStanding {
  std::string owner_key;  // lower-case hex
  bool author_is_manager = false;
};

// The router question for a message that arrived during a turn, and the message's
// conversation key (the batch key it is kept apart under when it is a separate request).
struct SeparateCandidate {
  keelbrook::task_routing::TaskInput input;
  std::string scope;
};

// None unless hosted task routing is on ("TAVREL_ACP_HOSTED_TASK_ROUTING" exactly "true"), the
// channel's running turn keeps a batch copy, the message lies outside that batch's
// conversations and the router has a question for it.
std::optional<SeparateCandidate> separate_candidate(const pool::AgentPool& pool,
                                                    const base::Uuid& channel,
                                                    const nostr::Event& event);

// Hands the signal to the channel's running turn ("control signal sent to in-flight task");
// false when no turn runs there or the turn already received an order.
bool signal_in_flight_task(pool::AgentPool& pool, const base::Uuid& channel,
                           pool::ControlSignal signal);

// The text a steered message reaches the running agent as.
std::string native_steer_text(const base::Uuid& channel, const queue::BatchEvent& event,
                              const std::optional<OwnerStanding>& owner,
                              std::string_view agent_key);

// Offers the message to the channel's running turn as a native steer. True when the turn's
// steer channel took it: the queued event is withheld and a waiter started on `ex` sends its
// `SteerAckEvent` on `acks` later. False ("non-cancelling steer not accepted — falling back to
// cancel+merge") when no running turn took it.
bool try_native_steer(pool::AgentPool& pool, queue::EventQueue& queue, const base::Uuid& channel,
                      const nostr::Event& event, std::string prompt_tag, const SteerAckSender& acks,
                      const std::optional<OwnerStanding>& owner, std::string_view agent_key,
                      runtime::Executor ex);

// Carries out the plan for an answer in the order extend, remove, release, fallback; an
// accepted event is kept in the batch copy of the turn it went to (when that turn still runs). Logs
// "non-cancelling steer ack received" and returns the plan; the caller dispatches next.
SteerAckPlan apply_steer_ack(pool::AgentPool& pool, queue::EventQueue& queue, SteerAckEvent ack,
                             std::uint64_t max_turn_duration_secs);

}  // namespace tavrel
