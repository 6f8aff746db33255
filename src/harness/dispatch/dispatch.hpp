// Starting turns: every batch the queue is willing to release goes to a free agent as one turn
// task (`dispatch_pending`), and on the heartbeat timer a free agent runs one self-prompt outside
// any channel (`dispatch_heartbeat`).
//
// Runs on the main loop's task only, which owns the pool, the queue and the flags; nothing here
// locks or waits. Each started turn gets a running-turn record (`pool::TaskMeta`) in the pool,
// keyed by the id of its task in the pool's turn task set, and owns its agent until the agent
// comes back inside the turn's result. The turn task itself comes from a `TurnStarter`, so the
// loop binds the real turn runner and tests bind scripted turns.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time_text.hpp"
#include "base/uuid.hpp"
#include "pool/agents/agent_pool.hpp"
#include "pool/agents/records.hpp"
#include "pool/agents/steer.hpp"
#include "pool/context/prompt_context.hpp"
#include "queue/batch.hpp"
#include "queue/event_queue.hpp"
#include "queue/prompt_records.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/poll.hpp"
#include "runtime/runtime.hpp"

namespace tavrel {

// The body of one turn task, given in this order: the agent (moved in), the turn's control
// receiver (none for the heartbeat), the turn id, the batch (none for the heartbeat), the ready
// prompt text (the heartbeat's; none for a batch), the shared turn context and the pool's result
// sender. The task must end by sending exactly one `pool::PromptResult`; an exception escaping
// it is the turn's failure, which `recover_panicked_agent` puts right.
using TurnStarter = std::function<runtime::awaitable<void>(
    pool::OwnedAgent agent, std::optional<runtime::OneshotReceiver<pool::ControlSignal>> control,
    std::string turn_id, std::optional<queue::FlushBatch> batch,
    std::optional<std::string> prompt_text, pool::SharedPromptContext context,
    runtime::UnboundedSender<pool::PromptResult> results)>;

// Where turn tasks run and what they run.
struct TurnSpawner {
  runtime::Executor executor;
  TurnStarter start;
};

// The channels dispatched by one call with the thread position of each batch's last event, in
// dispatch order; the loop keeps them in its typing map.
using DispatchList = std::vector<std::pair<base::Uuid, queue::ThreadTags>>;

// Channel → thread position of its running turn, for the typing indicators.
using TypingMap = std::unordered_map<base::Uuid, queue::ThreadTags>;

// Inserts each dispatched channel, replacing an older entry of the channel.
void note_dispatched(TypingMap& typing, const DispatchList& dispatched);

// Hands every releasable batch to a free agent until the queue has none or no agent is free.
// Paused: drops everything queued and starts nothing. A batch that finds no free agent goes back
// to the front of its queue unchanged ("pool_exhausted") and its channel leaves the in-flight
// state. Each start moves `last_activity` to now. An agent that still holds an earlier turn's
// steer receiver is a broken invariant: throws std::logic_error (the harness stops).
DispatchList dispatch_pending(const TurnSpawner& spawner, pool::AgentPool& pool,
                              queue::EventQueue& queue, const pool::SharedPromptContext& context,
                              runtime::Clock::time_point& last_activity, bool paused);

// Starts one heartbeat turn on the first free agent unless one is in flight; sets the flag.
void dispatch_heartbeat(const TurnSpawner& spawner, pool::AgentPool& pool,
                        const pool::SharedPromptContext& context, bool& heartbeat_in_flight);

// The heartbeat's prompt: the configured text unchanged, else the routine self-check prompt
// dated `now` (RFC 3339, plus the person's clock when display settings are configured).
std::string heartbeat_prompt(const pool::PromptContext& context, base::SystemTime now);

// The heartbeat timer's tick, checked in order: pool not ready, queued work (dispatched instead,
// and noted in `typing`), paused, no free agent (each skip logged), else `dispatch_heartbeat`.
void heartbeat_tick(const TurnSpawner& spawner, pool::AgentPool& pool, queue::EventQueue& queue,
                    const pool::SharedPromptContext& context,
                    runtime::Clock::time_point& last_activity, bool pool_ready, bool paused,
                    bool& heartbeat_in_flight, TypingMap& typing);

}  // namespace tavrel
