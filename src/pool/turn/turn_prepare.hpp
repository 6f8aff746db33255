// The first half of a turn: from the dispatched batch to a resolved agent session. It decides
// whether the batch needs a turn at all, announces the turn (reactions, observer records,
// liveness), lets the turn router answer a simple message without the agent, takes an expiring
// managed session away, grounds the turn in project context, gathers what a new session needs,
// and reuses or opens the source's session.
//
// `prepare_turn` runs inside the turn task, which owns the agent. Every early end of the turn
// sends the turn's one `PromptResult` here (the agent moves out of the inputs with it) and
// answers none; otherwise it answers the prepared turn, whose guards the prompt run keeps until
// it has sent the result. The guards are released in a fixed order after the result: the
// reaction removal, the liveness task, "turn_completed", then the browser-thread hold. Detached
// work (reaction additions and removals) never holds the turn up.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keelbrook_protocol/broker.hpp"
#include "keelbrook_protocol/scope.hpp"
#include "pool/agents/hand_back.hpp"
#include "pool/agents/liveness.hpp"
#include "pool/agents/records.hpp"
#include "pool/context/conversation_read.hpp"
#include "pool/context/prompt_context.hpp"
#include "pool/posts/post_common.hpp"
#include "pool/posts/reactions.hpp"
#include "pool/turn/grounding.hpp"
#include "pool/turn/session_phase.hpp"
#include "pool/turn/turn_prompt.hpp"
#include "pool/turn/turn_state.hpp"
#include "queue/batch.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace tavrel::pool {

inline constexpr std::string_view kNoBatchNoPromptText = "no batch and no prompt_text";

// The time limits of a turn's first half; tests shorten them.
struct TurnLimits {
  std::chrono::steady_clock::duration browser_hold = keelbrook::kBrowserThreadHoldLimit;
  GroundingLimits grounding;
  SessionPhaseLimits session;
  // The second half's limits; its post limits serve the first half's posts too.
  TurnPromptLimits prompt;
};

// The seven inputs of a turn, in the dispatcher's order.
struct TurnInputs {
  OwnedAgent agent;
  std::optional<runtime::OneshotReceiver<ControlSignal>> control;
  std::string turn_id;
  std::optional<queue::FlushBatch> batch;
  std::optional<std::string> prompt_text;
  SharedPromptContext context;
  runtime::UnboundedSender<PromptResult> results;

  // Sends the turn's one result with the agent.
  void finish(const PromptSource& source, PromptOutcome outcome,
              std::optional<queue::FlushBatch> requeue);
};

// The guards of a running turn. Members are destroyed in reverse order, which is the release
// order: reactions, liveness, "turn_completed", hold.
struct TurnGuards {
  std::optional<boost::asio::local::stream_protocol::socket> hold;
  std::optional<TurnCompletionGuard> completion;
  std::optional<LivenessGuard> liveness;
  std::optional<ReactionGuard> reactions;
};

// What the first half hands to the prompt run.
struct PreparedTurn {
  TurnGuards guards;
  PromptSource source;
  TurnClock clock;
  // The gate's early reading (empty without a batch or when the batch could not stay out).
  EarlyReading early;
  // Whether hosted task routing was on when the gate ran.
  bool routing_enabled = false;
  // The channel's information as the gate resolved it.
  std::optional<queue::PromptChannelInfo> channel_info;
  // Hex ids of the batch events whose reactions the turn manages (empty in direct messages).
  std::vector<std::string> reaction_ids;
  TurnGrounding grounding;
  // The sections of the source's new session (core and canvas), when one was gathered.
  std::optional<std::string> core_section;
  std::optional<std::string> canvas_section;
  ResolvedSession session;
};

// Phases one to eleven (see the header comment); none when the turn has already ended.
runtime::awaitable<std::optional<PreparedTurn>> prepare_turn(TurnInputs& in,
                                                             TurnLimits limits = {});

// The second half's inputs: the turn's inputs and what the first half prepared.
ResolvedTurn hand_over(TurnInputs in, PreparedTurn prepared, TurnPromptLimits limits);

// The ending of a turn that reached the prompt with neither a batch nor a prompt text: the
// error line and the protocol error, nothing handed back.
PromptOutcome no_batch_and_no_prompt_text();

}  // namespace tavrel::pool
