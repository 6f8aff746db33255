/*
 * Turns a steer acknowledgement into a `SteerAckPlan` and keeps accepted steered events in the
 * running turn's batch copy. A success extends the deadline and drops the withheld event. Any
 * other answer releases the event. Fallback is signalled only for a non-agent error or for an
 * agent error with the method-not-found code.
 */
#include "harness/dispatch/steer_ack.hpp"

#include <algorithm>
#include <utility>

namespace tavrel {

SteerAckPlan steer_ack_plan(const std::optional<pool::SteerAck>& ack) {
  SteerAckPlan plan;
  if (ack && ack->is_success()) {
    plan.extend_deadline = true;
    plan.drop_withheld = true;
    return plan;
  }
  plan.release_withheld = true;
  // No answer at all, or an answer that is neither a success nor an error, only releases the
  // event.
  if (!ack) return plan;
  if (const auto* error = ack->error()) {
    const auto* agent = error->get_if<pool::SteerError::AgentError>();
    plan.signal_fallback = agent == nullptr || agent->code == kMethodNotFoundCode;
  }
  return plan;
}

void keep_steered_in_batch_copy(pool::TaskMeta& record, queue::BatchEvent event) {
  if (!record.batch) return;
  auto& events = record.batch->events;
  const bool present = std::any_of(events.begin(), events.end(), [&](const queue::BatchEvent& e) {
    return e.event.id == event.event.id;
  });
  // An event whose id is already in the copy is not added twice.
  if (!present) events.push_back(std::move(event));
}

}  // namespace tavrel
