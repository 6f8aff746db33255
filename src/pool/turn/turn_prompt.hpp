// The second half of a turn: everything after the session is resolved. It sends the configured
// initial message to a session the turn itself created, assembles the prompt, applies the
// reasoning setting of the batch's task, marks the batch's messages "💬", runs the prompt raced
// against the turn's control signal, and closes the turn: the reply or stop notice, the
// session's rotation or invalidation, the requeue, the turn metric, the one `PromptResult`, and
// the release of the turn's guards in their fixed order.
//
// `ResolvedTurn` is what the first half of the turn (gate, records and guards, router, grounding,
// new-session sections, session resolution) hands over. `run_turn_prompt` owns it from then on:
// it always ends in exactly one `send_prompt_result`, and the guards go after the result, in
// this order: reactions, liveness, "turn_completed", the hosted-browser hold, the result sender.
// The members below are declared in the reverse of that order, so a turn task dropped early
// (aborted at shutdown) releases them in the same order.
//
// Runs inside the turn task, which owns the agent exclusively; detached work (reactions,
// notices' retries, nothing else) never holds the turn's result.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "keelbrook_protocol/scope.hpp"
#include "pool/agents/liveness.hpp"
#include "pool/agents/records.hpp"
#include "pool/agents/steer.hpp"
#include "pool/context/conversation_read.hpp"
#include "pool/context/manager_keys.hpp"
#include "pool/context/prompt_context.hpp"
#include "pool/posts/post_common.hpp"
#include "pool/posts/reactions.hpp"
#include "pool/turn/endings.hpp"
#include "pool/turn/turn_state.hpp"
#include "queue/batch.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "task_routing/decide.hpp"

namespace tavrel::pool {

// The bounded waits of the second half that tests shorten. The idle limit and the longest turn
// come from the context.
struct TurnPromptLimits {
  // The grace a control signal gives the agent to stop its prompt.
  std::chrono::nanoseconds control_cancel_grace = kControlCancelGrace;
  // The grace the agent gets to stop once the turn reached its time limit.
  std::chrono::nanoseconds time_limit_cancel_grace = kTimeLimitCancelGrace;
  // The limits of the turn's posts (reply, stop notice, metric, reactions).
  PostLimits posts;
  // The hosted task router, asked when the early reading has no decision.
  task_routing::DecideOptions decide;
};

// A project-context scope the turn records for its channel once the prompt has ended in a way
// that keeps the session.
struct PendingScope {
  base::Uuid channel;
  keelbrook::ContextScope scope;
};

// Everything the first half of a turn hands to the second. Move-only.
struct ResolvedTurn {
  // Released last (declared first): the turn's sender of the pool's result channel.
  runtime::UnboundedSender<PromptResult> results;
  // The connection holding the hosted browser thread for the turn; closed at the end.
  std::optional<boost::asio::local::stream_protocol::socket> hold;
  // Emits "turn_completed" when released.
  std::optional<TurnCompletionGuard> completion;
  // Stops the turn-liveness task when released.
  std::optional<LivenessGuard> liveness;
  // Starts the removal of "👀" and "💬" from the batch's events when released (first).
  std::optional<ReactionGuard> reactions;

  OwnedAgent agent;
  std::string turn_id;
  // Present for a channel turn; none for the heartbeat.
  std::optional<queue::FlushBatch> batch;
  // The ready prompt of a turn without a batch (the heartbeat prompt).
  std::optional<std::string> prompt_text;
  PromptSource source;
  SharedPromptContext context;
  // The turn's control signal while the prompt runs; none for turns dispatched without one.
  std::optional<runtime::OneshotReceiver<ControlSignal>> control;

  // The early reading of the gate: its conversation and profiles are reused by the context
  // reads, its route by the task-route paragraph. Empty (not read) for turns that had none.
  EarlyReading early;
  // Whether hosted task routing is on for this turn (read once by the first half).
  bool routing_enabled = false;
  // Who may count as the agent's manager among the batch's senders.
  ManagerKeySettings managers;

  // The resolved session and whether this turn created it.
  std::string session_id;
  bool new_session = false;
  // The sections the session was given (agent memory, channel canvas); the canvas frames the
  // initial message and the prompt for agents without a system prompt of their own.
  std::optional<std::string> core_section;
  std::optional<std::string> canvas_section;
  // The project-context section of the grounding (evidence, withheld or unavailable notice).
  std::optional<std::string> grounding_section;
  // The scope recorded for the channel once the session is kept.
  std::optional<PendingScope> scope_to_record;

  // The batch's event ids (lower-case hex) outside direct messages, the same ids the reaction
  // guard holds; they get "💬" once the prompt is about to go out.
  std::vector<std::string> reaction_targets;
  TurnClock clock;

  TurnPromptLimits limits;
};

// Runs the second half of the turn and hands the agent back: exactly one `send_prompt_result`
// on `turn.results`, then the guards are released in their order. Never fails.
runtime::awaitable<void> run_turn_prompt(ResolvedTurn turn);

}  // namespace tavrel::pool
