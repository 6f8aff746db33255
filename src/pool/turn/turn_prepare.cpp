/*
 * Carries a turn from its dispatched inputs up to a resolved agent session, one phase after
 * another on the same `TurnInputs`. Every phase that ends the turn early calls
 * `TurnInputs::finish` and then returns none. From then on the inputs have lost their agent, so
 * each path sends exactly one result. The guards are set up along the way inside `PreparedTurn`,
 * and the agent client's observer context is set twice: once without a session and once with the
 * resolved one. `hand_over` then moves the inputs and the prepared turn into the `ResolvedTurn`
 * that the prompt run consumes.
 */
#include "pool/turn/turn_prepare.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "pool/posts/trusted_reply.hpp"
#include "pool/turn/endings.hpp"
#include "pool/turn/gate.hpp"
#include "pool/turn/router_phase.hpp"
#include "task_routing/decide.hpp"

namespace tavrel::pool {
namespace {

using nlohmann::json;

// Returns the hex ids in batch order, or an empty list for an empty batch. The same list feeds the
// "turn_started" record and the reaction ids of phase 6.
std::vector<std::string> event_ids(const std::vector<queue::BatchEvent>& events) {
  std::vector<std::string> ids;
  ids.reserve(events.size());
  for (const auto& e : events) ids.push_back(e.event.id.to_hex());
  return ids;
}

// Without an observer the record is dropped silently. Records use whatever observer context the
// client holds at that moment, so those sent before phase 11 carry no session id.
void emit(const OwnedAgent& agent, std::string_view kind, json payload) {
  if (!agent.client.observer) return;
  agent.client.observer->emit(kind, agent.slot, agent.client.observer_context, std::move(payload));
}

// Phase 3: tells the broker which thread the turn works for; a connection it keeps open is the
// hold. Any failure means no hold.
runtime::awaitable<std::optional<boost::asio::local::stream_protocol::socket>> hold_browser_thread(
    SharedPromptContext context, std::optional<keelbrook::HostedBrowserThread> thread,
    std::chrono::steady_clock::duration limit) {
  // All three must be present: a manager from the broker, a process grant, and a thread. Otherwise
  // the broker is never contacted and the turn runs without a hold.
  if (!context->manager_from_broker || !context->process_grant || !thread) {
    co_return std::nullopt;
  }
  co_return co_await thread->hold(context->process_grant->broker_endpoint(), limit);
}

}  // namespace

// Moves the agent out of the inputs, so after this call the inputs cannot send another result.
void TurnInputs::finish(const PromptSource& source, PromptOutcome outcome,
                        std::optional<queue::FlushBatch> requeue) {
  send_prompt_result(results, turn_id, std::move(agent), source, std::move(outcome),
                     std::move(requeue));
}

// Takes both halves by value and moves their members out. The manager key settings come from the
// shared prompt context, not from the prepared turn.
ResolvedTurn hand_over(TurnInputs in, PreparedTurn prepared, TurnPromptLimits limits) {
  const PromptContext& context = *in.context;
  ManagerKeySettings managers{.agent_key = context.keys.public_key(),
                              .owner = context.owner_pubkey,
                              .device_broker = context.process_grant,
                              .manager_from_broker = context.manager_from_broker};
  std::optional<PendingScope> scope;
  // The grounding's `(first, second)` pair becomes a `PendingScope`. The second element is moved
  // here, which is why phase 11 passed only a copy of it to the session.
  if (prepared.grounding.scope_to_record) {
    scope = PendingScope{prepared.grounding.scope_to_record->first,
                         std::move(prepared.grounding.scope_to_record->second)};
  }
  TurnGuards& guards = prepared.guards;
  return ResolvedTurn{.results = std::move(in.results),
                      .hold = std::move(guards.hold),
                      .completion = std::move(guards.completion),
                      .liveness = std::move(guards.liveness),
                      .reactions = std::move(guards.reactions),
                      .agent = std::move(in.agent),
                      .turn_id = std::move(in.turn_id),
                      .batch = std::move(in.batch),
                      .prompt_text = std::move(in.prompt_text),
                      .source = std::move(prepared.source),
                      .context = std::move(in.context),
                      .control = std::move(in.control),
                      .early = std::move(prepared.early),
                      .routing_enabled = prepared.routing_enabled,
                      .managers = std::move(managers),
                      .session_id = std::move(prepared.session.session_id),
                      .new_session = prepared.session.is_new,
                      .core_section = std::move(prepared.core_section),
                      .canvas_section = std::move(prepared.canvas_section),
                      .grounding_section = std::move(prepared.grounding.section),
                      .scope_to_record = std::move(scope),
                      .reaction_targets = std::move(prepared.reaction_ids),
                      .clock = std::move(prepared.clock),
                      .limits = std::move(limits)};
}

PromptOutcome no_batch_and_no_prompt_text() {
  LOG_ERROR(kPoolLogTarget, "run_prompt_task: no batch and no prompt_text — returning agent");
  return PromptOutcome{PromptOutcome::Error{
      acp::AcpError(acp::AcpError::Protocol{std::string(kNoBatchNoPromptText)})}};
}

runtime::awaitable<std::optional<PreparedTurn>> prepare_turn(TurnInputs& in, TurnLimits limits) {
  const runtime::Executor ex = co_await boost::asio::this_coro::executor;
  const SharedPromptContext context = in.context;
  OwnedAgent& agent = in.agent;
  // A turn with no batch counts as a heartbeat. Its `channel_id()` is then empty, and that empty
  // value switches off phases 8 and the channel half of the observer context.
  const PromptSource source =
      in.batch ? PromptSource::channel(in.batch->channel) : PromptSource::heartbeat();
  // Evaluated lazily and only on failure paths, so the dedup mode decides at that moment whether
  // the batch comes back with the error.
  const auto requeue = [&] { return requeue_when_queueing(context->dedup_mode, in.batch); };

  // Phases 1 and 2: set-up and the task-routing gate.
  GateDecision gate;
  // Read once, so the gate and the second half (`routing_enabled`) see the same setting even if it
  // changes mid-turn.
  const bool routing_enabled = task_routing::enabled();
  if (in.batch) {
    auto gating = task_routing_gate(*in.batch, context, routing_enabled, limits.prompt.decide);
    gate = co_await std::move(gating);
    // A declined batch ends as a successful `EndTurn` with nothing requeued. Clearing its
    // reactions is detached, so it never delays the result.
    if (gate.declined) {
      if (!gate.reactions_to_clear.empty()) {
        runtime::spawn(ex, clear_reactions(context->rest_client, std::move(gate.reactions_to_clear),
                                           limits.prompt.posts))
            .detach();
      }
      in.finish(source, PromptOutcome{PromptOutcome::Ok{acp::StopReason::EndTurn}}, std::nullopt);
      co_return std::nullopt;
    }
    // Each deferred id gets its own detached eyes-reaction post, and the id string is moved out of
    // the gate.
    for (std::string& id : gate.deferred_seen) {
      runtime::spawn(ex, reaction_add(context->rest_client, std::move(id), std::string(kEyesEmoji),
                                      limits.prompt.posts))
          .detach();
    }
  }

  // Without a batch the gate stays default-constructed, so the early reading and the channel info
  // are empty.
  PreparedTurn prep{.source = source};
  prep.routing_enabled = routing_enabled;
  prep.early = std::move(gate.early);
  prep.channel_info = std::move(gate.channel_info);

  // Phase 3: the browser-thread hold.
  if (in.batch) {
    // A failed or refused hold yields none, and the turn continues without one.
    auto holding = hold_browser_thread(context, browser_thread_for(*in.batch), limits.browser_hold);
    prep.guards.hold = co_await std::move(holding);
  }

  // Phase 4: the turn's start records.
  const auto channel = source.channel_id();
  prep.clock = TurnClock();
  // No session id yet, so "turn_started" and the liveness task start with a context of channel and
  // turn id only.
  agent.client.set_observer_context(
      observer::context_for_turn(channel, std::nullopt, in.turn_id, prep.clock.started_at()));
  emit(agent, "turn_started",
       json{{"source", channel ? "channel" : "heartbeat"},
            {"triggeringEventIds",
             in.batch ? event_ids(in.batch->events) : std::vector<std::string>{}}});

  // Phase 5: a run left attached by an earlier turn ends as a crash; completion and liveness.
  if (agent.client.run_progress) {
    // A run still attached from an earlier turn is closed as dropped and detached before this
    // turn's completion guard exists.
    agent.client.run_progress->finish_in(run_emitter::dropped_run_ending(), std::nullopt);
    agent.client.set_run_progress(std::nullopt);
  }
  prep.guards.completion.emplace(agent.client.observer, agent.slot, in.turn_id, channel);
  prep.guards.liveness.emplace(LivenessGuard::start(ex, agent.client.observer, agent.slot,
                                                    agent.client.observer_context,
                                                    context->turn_liveness_interval));

  // Phase 6: the reactions the turn removes when it ends (none in direct messages).
  if (in.batch) {
    // In a direct message the reaction ids stay empty. The guard then gets no REST client and has
    // nothing to remove.
    auto asking = is_dm_conversation(context->channel_info, in.batch->channel);
    if (!co_await std::move(asking)) prep.reaction_ids = event_ids(in.batch->events);
  }
  std::optional<relay::RestClient> reaction_client;
  if (!prep.reaction_ids.empty()) reaction_client = context->rest_client;
  prep.guards.reactions.emplace(prep.reaction_ids, std::move(reaction_client), ex,
                                limits.prompt.posts);

  // Phase 7: the turn router may answer without the agent.
  auto consulting =
      consult_semantic_router(agent.client, context, in.batch, prep.clock, in.turn_id);
  // A router answer is posted without the agent. On success the turn ends as `EndTurn` with
  // nothing requeued. On a failed publish the turn ends with the publish error and the batch goes
  // through `requeue()`.
  if (auto direct = co_await std::move(consulting)) {
    ReplyPublisher publisher = reply_publisher(*context);
    publisher.limits = limits.prompt.posts;
    auto publishing =
        publish_trusted_reply_tagged(std::move(publisher), *in.batch, std::move(*direct), {});
    auto published = co_await std::move(publishing);
    if (published) {
      agent.client.observe("trusted_reply_published", json{{"eventId", *published}});
      in.finish(source, PromptOutcome{PromptOutcome::Ok{acp::StopReason::EndTurn}}, std::nullopt);
    } else {
      in.finish(source, PromptOutcome{PromptOutcome::Error{std::move(published).error()}},
                requeue());
    }
    co_return std::nullopt;
  }

  // Phase 8: an expiring managed session goes before anything uses it.
  if (context->managed_provider && channel) {
    // Only for channel turns under a managed provider. A failed check ends the turn before
    // grounding or a session can touch the expiring grant.
    auto checking = check_managed_grant(agent, *channel, std::chrono::system_clock::now());
    auto checked = co_await std::move(checking);
    if (!checked) {
      in.finish(source, PromptOutcome{PromptOutcome::Error{std::move(checked).error()}}, requeue());
      co_return std::nullopt;
    }
  }

  // Phase 9: project-context grounding.
  if (grounding_applies(*context, in.batch)) {
    auto grounding = ground_turn(agent, context, *in.batch, prep.clock, limits.grounding);
    prep.grounding = co_await std::move(grounding);
    // Grounding itself returns a value either way; only a recorded close failure stops the turn.
    if (prep.grounding.pending_close_failure) {
      in.finish(source, PromptOutcome{PromptOutcome::Error{*prep.grounding.pending_close_failure}},
                requeue());
      co_return std::nullopt;
    }
  }

  // Phase 10: the sections a new session needs.
  auto gathering = gather_new_session_sections(agent, context, source, limits.session);
  NewSessionSections sections = co_await std::move(gathering);
  // Copied out because `sections` itself is moved into `resolve_session` below, while the prepared
  // turn must still carry them to `hand_over`.
  prep.core_section = sections.core_section;
  prep.canvas_section = sections.canvas_section;

  // Phase 11: the source's session.
  std::optional<keelbrook::ContextScope> grounded_scope;
  // A copy of the scope, since `prep.grounding` keeps the pair for `hand_over`.
  if (prep.grounding.scope_to_record) grounded_scope = prep.grounding.scope_to_record->second;
  auto resolving = resolve_session(agent, context, source, std::move(sections),
                                   std::move(grounded_scope), limits.session);
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    // The session phase's error is already a full `PromptOutcome`, so it is passed on unchanged.
    in.finish(source, std::move(resolved).error(), requeue());
    co_return std::nullopt;
  }
  prep.session = std::move(*resolved);
  // Now that the session is known, both the observer context and the liveness task switch to it.
  // "session_resolved" therefore already carries the session id.
  agent.client.set_observer_context(observer::context_for_turn(
      channel, prep.session.session_id, in.turn_id, prep.clock.started_at()));
  prep.guards.liveness->set_session_id(prep.session.session_id);
  emit(agent, "session_resolved",
       json{{"isNewSession", prep.session.is_new}, {"sessionId", prep.session.session_id}});

  // The prompt needs a batch or a prompt text.
  if (!in.batch && !in.prompt_text) {
    in.finish(source, no_batch_and_no_prompt_text(), std::nullopt);
    co_return std::nullopt;
  }
  co_return prep;
}

}  // namespace tavrel::pool
