// What the main loop does with the agent's answer to a message steered into a running turn:
// whether the channel's in-flight deadline grows, whether the withheld event is dropped (now part
// of the running turn) or released for a turn of its own, and whether the turn is cancelled and
// served again with the message (the fallback).
//
// Pure decisions over values; the main loop carries them out in the order extend, remove,
// release, fallback. Nothing here throws.
#pragma once

#include <cstdint>
#include <optional>

#include "pool/agents/records.hpp"
#include "pool/agents/steer.hpp"
#include "queue/batch.hpp"

namespace tavrel {

// The JSON-RPC code of an agent that does not know the steering method.
inline constexpr std::int64_t kMethodNotFoundCode = -32601;

struct SteerAckPlan {
  // Extend the channel's in-flight deadline by the maximum turn duration.
  bool extend_deadline = false;
  // Remove the withheld event from the queue.
  bool drop_withheld = false;
  // Put the withheld event back at the front of the queue.
  bool release_withheld = false;
  // Cancel the running turn with a `Steer` order so that it is served again with the message.
  bool signal_fallback = false;
};

// The plan for an answer; none means the answer channel closed unanswered.
SteerAckPlan steer_ack_plan(const std::optional<pool::SteerAck>& ack);

// Keeps an event the running turn accepted as a steer in the turn's batch copy, so that a turn
// task that fails after the steer requeues the message with the rest of its work instead of
// losing it (it is in no queue once dropped). A record without a batch copy is left as it is.
void keep_steered_in_batch_copy(pool::TaskMeta& record, queue::BatchEvent event);

}  // namespace tavrel
