// The first phases of a turn with a batch: its set-up (the channel's recorded posts, the events
// whose eyes reaction waited for task routing) and the task-routing gate that decides whether the
// batch needs a turn at all. A message written to someone else, or routed to someone else or to
// everyone, gets no turn. Also the thread a hosted browser works for during the turn.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "keelbrook_protocol/broker.hpp"
#include "pool/context/conversation_read.hpp"
#include "pool/context/prompt_context.hpp"
#include "queue/batch.hpp"
#include "runtime/task.hpp"
#include "task_routing/decide.hpp"

namespace tavrel::pool {

inline constexpr std::string_view kTaskRoutingLogTarget = "pool::task_routing";

// What the gate found.
struct GateDecision {
  // The message is not for this agent: the turn ends at once.
  bool declined = false;
  // The channel's information and whether it is a direct message ("dm").
  std::optional<queue::PromptChannelInfo> channel_info;
  bool direct_message = false;
  EarlyReading early;
  // Hex ids of the events whose eyes reaction waited for task routing, in batch order: an
  // accepted turn adds their reaction now.
  std::vector<std::string> deferred_seen;
  // A declined turn clears the eyes reactions of these events (the batch's others).
  std::vector<std::string> reactions_to_clear;
};

// Whether the early reading declines the turn.
bool declines_turn(const EarlyReading& early);

// Phases 1 and 2 for a turn with a batch: a batch that continues no interrupted work clears the
// channel's recorded posts; the deferred-seen ids are taken from the process-wide list; the
// channel is resolved; the early reading is made when the batch may stay out; a declined turn is
// logged ("message is not for this agent — no turn", info, `pool::task_routing`).
runtime::awaitable<GateDecision> task_routing_gate(queue::FlushBatch batch,
                                                   SharedPromptContext context,
                                                   bool routing_enabled,
                                                   task_routing::DecideOptions decide_options = {});

// The thread a hosted browser works for: the batch's channel, the last event's thread root (else
// its own id) and, when every event has the last event's author, the last event's id as the
// trigger. None for an empty batch.
std::optional<keelbrook::HostedBrowserThread> browser_thread_for(const queue::FlushBatch& batch);

}  // namespace tavrel::pool
