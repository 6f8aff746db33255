/*
 * Turns each way a prompt can end into a TurnEnding: the outcome, the batch to hand back (if any)
 * and the metric stop reason, updating the agent's session registry along the way. A completed
 * prompt publishes its reply, records the grounded scope and may rotate the session. A failed
 * prompt branches on the error kind into the exit, idle-timeout, time-limit and generic paths.
 * Control signals and initial-message failures have their own entry points. An exited agent loses
 * all its sessions, while many other failures forget only the source's session.
 */
#include "pool/turn/turn_end.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/time_text.hpp"
#include "pool/posts/completed_turn.hpp"
#include "pool/posts/notices.hpp"
#include "pool/posts/trusted_reply.hpp"
#include "pool/session/orv_close.hpp"
#include "pool/turn/endings.hpp"
#include "pool/turn/turn_state.hpp"

namespace tavrel::pool {
namespace {

using MetricStop = core::agent_turn_metric::StopReason;

std::string seconds_text(std::chrono::seconds limit) { return std::to_string(limit.count()); }

std::string slot_text(const ResolvedTurn& turn) { return std::to_string(turn.agent.slot); }

// The context's publisher is used with its limits replaced by this turn's post limits.
ReplyPublisher publisher_of(const ResolvedTurn& turn) {
  ReplyPublisher publisher = reply_publisher(*turn.context);
  publisher.limits = turn.limits.posts;
  return publisher;
}

// Whether the batch goes back depends only on the context's dedup mode; a source without a batch
// hands back nothing.
std::optional<queue::FlushBatch> requeue(const ResolvedTurn& turn) {
  return requeue_when_queueing(turn.context->dedup_mode, turn.batch);
}

// The project-context scope of the grounding is the channel session's once the session stays.
void record_scope(ResolvedTurn& turn) {
  // Nothing changes without a scope to record. An existing scope for that channel is overwritten.
  if (!turn.scope_to_record) return;
  turn.agent.sessions.scopes[turn.scope_to_record->channel] = turn.scope_to_record->scope;
}

// Only channel sources have a saved conversation, so for the heartbeat this does nothing.
void forget_conversation(ResolvedTurn& turn) {
  if (const auto channel = turn.source.channel_id()) turn.context->conversations.forget(*channel);
}

void note_published(ResolvedTurn& turn, const std::optional<std::string>& event_id) {
  if (event_id) turn.agent.client.observe("trusted_reply_published", {{"eventId", *event_id}});
}

// Forgets the source's session (and a rotated channel's saved conversation); a managed channel
// session is closed at the agent first.
runtime::awaitable<void> rotate_session(ResolvedTurn& turn, acp::StopReason reason) {
  LOG_INFO(kSessionLogTarget, "rotating session for " + source_debug_text(turn.source) + " after " +
                                  std::string(acp::stop_reason_name(reason)));
  const auto channel = turn.source.channel_id();
  // A managed channel session is closed at the agent. A failed close is only logged, and the
  // completed turn keeps its Ok outcome.
  if (turn.context->managed_provider && channel) {
    auto closing = close_orv_session_before_invalidation(turn.agent, *channel);
    if (auto closed = co_await std::move(closing); !closed) {
      LOG_WARN(kSessionLogTarget, "managed session close was not confirmed after completed turn",
               {"channel", channel->to_string()}, {"error", closed.error().to_string()});
    }
  } else {
    turn.agent.sessions.invalidate(turn.source);
  }
  // This runs in both branches, so every rotation also drops the channel's saved conversation.
  forget_conversation(turn);
}

// An idle prompt is cancelled with the agent client's own drain limit.
runtime::awaitable<TurnEnding> end_idle_prompt(ResolvedTurn& turn) {
  LOG_WARN(kPromptLogTarget, "idle timeout (" + seconds_text(turn.context->idle_timeout) +
                                 "s) — cancelling session " + turn.session_id);
  auto cancelling = turn.agent.client.cancel_with_cleanup(turn.session_id);
  auto cancelled = co_await std::move(cancelling);
  // A successful cancel still reports an idle timeout. The batch goes back according to the dedup
  // mode, and the metric is Cancelled.
  if (cancelled) {
    log_stop_reason(turn.source, *cancelled);
    co_return TurnEnding{
        {PromptOutcome::Timeout{TimeoutKind::kIdle}}, requeue(turn), MetricStop::kCancelled};
  }
  if (cancelled.error().is<acp::AcpError::AgentExited>()) {
    LOG_ERROR(kPromptLogTarget, "agent " + slot_text(turn) + " exited during cancel_with_cleanup");
    turn.agent.sessions.invalidate_all();
    co_return TurnEnding{{PromptOutcome::Exited{}}, requeue(turn), MetricStop::kError};
  }
  LOG_ERROR(kPromptLogTarget, "cancel_with_cleanup error: " + cancelled.error().to_string() +
                                  " — invalidating session");
  // Any other cancel error forgets only this source's session. The outcome stays an idle timeout,
  // but the metric becomes Error.
  turn.agent.sessions.invalidate(turn.source);
  co_return TurnEnding{
      {PromptOutcome::Timeout{TimeoutKind::kIdle}}, requeue(turn), MetricStop::kError};
}

// The turn reached its longest duration: the agent gets the time-limit grace to stop, the
// conversation gets the stop notice, and the batch is never handed back.
runtime::awaitable<TurnEnding> end_at_time_limit(ResolvedTurn& turn,
                                                 std::chrono::nanoseconds silence) {
  // The recency flag compares the silence reported by the hard timeout against kRecentActivity,
  // and it feeds `classify_time_limit_stop`.
  const bool recently_active = silence < kRecentActivity;
  LOG_ERROR(kPromptLogTarget, "turn reached the time limit (" +
                                  seconds_text(turn.context->max_turn_duration) +
                                  "s cap, silence " + base::duration_text(silence) +
                                  ", recently_active=" + (recently_active ? "true" : "false") +
                                  ") — stopping it with the stop notice, not requeueing");
  auto cancelling = turn.agent.client.cancel_with_cleanup_grace(
      turn.session_id, turn.limits.time_limit_cancel_grace);
  auto cancelled = co_await std::move(cancelling);

  // The stop notice is published after the cancel attempt, whether that attempt succeeded or
  // failed.
  auto notice = publish_stop_notice(turn.agent.client, publisher_of(turn), turn.batch, turn.source,
                                    stop_notice::StopKind::kTimeLimit);
  co_await std::move(notice);

  if (cancelled) {
    log_stop_reason(turn.source, *cancelled);
  } else {
    LOG_ERROR(kPromptLogTarget, "agent did not stop at the time limit (" +
                                    cancelled.error().to_string() +
                                    ") — the process is unrecoverable, invalidating all sessions");
  }
  // The classifier decides both the outcome and whether every session goes. When the session
  // stays, the grounded scope is recorded for it, just as on completion.
  TimeLimitEnding ending = classify_time_limit_stop(std::move(cancelled), recently_active);
  MetricStop metric = MetricStop::kCancelled;
  if (ending.invalidate_all) {
    turn.agent.sessions.invalidate_all();
    metric = MetricStop::kError;
  } else {
    record_scope(turn);
  }
  // This path never hands the batch back, whatever the classification.
  co_return TurnEnding{std::move(ending.outcome), std::nullopt, metric};
}

}  // namespace

runtime::awaitable<TurnEnding> end_completed_prompt(ResolvedTurn& turn, acp::StopReason reason) {
  auto publishing = publish_completed_turn(turn.batch, turn.agent.client, publisher_of(turn),
                                           turn.source, reason);
  auto published = co_await std::move(publishing);
  // A failed publication is handled as a failed prompt with the publication's error, so that
  // error's kind chooses the path: exit, idle, time limit or generic.
  if (!published) {
    auto failed = end_failed_prompt(turn, std::move(published).error());
    co_return co_await std::move(failed);
  }
  note_published(turn, *published);
  log_stop_reason(turn.source, reason);
  record_scope(turn);
  // The scope is recorded before rotation is decided, and a rotation that closes a managed session
  // waits for that close.
  if (count_turn_and_decide_rotation(turn.agent.sessions, turn.source, reason,
                                     turn.context->max_turns_per_session)) {
    co_await rotate_session(turn, reason);
  }
  // A completed turn never hands its batch back; the metric comes from the stop reason.
  co_return TurnEnding{{PromptOutcome::Ok{reason}}, std::nullopt, metric_stop_reason(reason)};
}

runtime::awaitable<TurnEnding> end_failed_prompt(ResolvedTurn& turn, acp::AcpError error) {
  // An exit takes down every session the agent held, and the batch goes back according to the
  // dedup mode.
  if (error.is<acp::AcpError::AgentExited>()) {
    LOG_ERROR(kPromptLogTarget, "agent " + slot_text(turn) + " exited during prompt");
    turn.agent.sessions.invalidate_all();
    co_return TurnEnding{{PromptOutcome::Exited{}}, requeue(turn), MetricStop::kError};
  }
  if (error.is<acp::AcpError::IdleTimeout>()) co_return co_await end_idle_prompt(turn);
  if (const auto* hard = error.get_if<acp::AcpError::HardTimeout>()) {
    co_return co_await end_at_time_limit(turn, hard->silence);
  }
  LOG_ERROR(kPromptLogTarget, "session_prompt error: " + error.to_string());
  // An error answer from the agent leaves its session usable.
  if (!error.is<acp::AcpError::AgentError>()) turn.agent.sessions.invalidate(turn.source);
  co_return TurnEnding{{PromptOutcome::Error{std::move(error)}}, requeue(turn), MetricStop::kError};
}

runtime::awaitable<TurnEnding> end_on_control_signal(ResolvedTurn& turn, ControlSignal signal) {
  // `receive_control_signal` applies the signal to the agent and reports whether to rotate. A
  // model switch only changes the log text below.
  const bool rotate = receive_control_signal(turn.agent, signal);
  const bool rotate_or_switch =
      rotate || std::holds_alternative<ControlSignal::SwitchModel>(signal.value);
  const auto mode = turn.context->dedup_mode;

  // Without a pending prompt id, the agent has already answered, so the reply is published as a
  // normal end of turn.
  if (!turn.agent.client.pending_prompt_id) {
    // The agent had answered before the signal was seen: the turn is complete.
    LOG_DEBUG(kPromptLogTarget,
              rotate_or_switch
                  ? "rotate/switch signal arrived but turn already completed — invalidating session"
                  : "control signal arrived but turn already completed — treating as success");
    auto publishing = publish_completed_turn(turn.batch, turn.agent.client, publisher_of(turn),
                                             turn.source, acp::StopReason::EndTurn);
    auto published = co_await std::move(publishing);
    // Here a publication failure ends the turn as Error directly, without going through
    // `end_failed_prompt`.
    if (!published) {
      co_return TurnEnding{
          {PromptOutcome::Error{std::move(published).error()}}, requeue(turn), MetricStop::kError};
    }
    note_published(turn, *published);
    record_scope(turn);
    // The signal's effect on the sessions is applied only after the reply is out and the scope is
    // recorded.
    apply_completed_before_control_signal(turn.agent.sessions, turn.source, signal);
    if (rotate) forget_conversation(turn);
    co_return TurnEnding{
        {PromptOutcome::Ok{acp::StopReason::EndTurn}}, std::nullopt, MetricStop::kEndTurn};
  }

  // The cancel gets the control grace, not the time-limit grace.
  auto cancelling = turn.agent.client.cancel_with_cleanup_grace(turn.session_id,
                                                                turn.limits.control_cancel_grace);
  auto cancelled = co_await std::move(cancelling);
  if (cancelled) {
    log_stop_reason(turn.source, *cancelled);
    turn.agent.sessions.invalidate(turn.source);
    if (rotate) forget_conversation(turn);
    // The mode and the signal together decide whether a cancelled batch goes back.
    co_return TurnEnding{{PromptOutcome::Cancelled{}},
                         requeue_cancelled_batch(mode, signal, turn.batch),
                         MetricStop::kCancelled};
  }
  // A failed cancel is classified into an outcome, a batch to hand back, and whether all sessions
  // or only this source's session are forgotten. The metric is Error either way.
  TimeLimitEnding ending =
      classify_control_cancel_failure(mode, std::move(cancelled).error(), signal, turn.batch);
  if (ending.invalidate_all) {
    turn.agent.sessions.invalidate_all();
  } else {
    turn.agent.sessions.invalidate(turn.source);
  }
  if (rotate) forget_conversation(turn);
  co_return TurnEnding{std::move(ending.outcome), std::move(ending.batch), MetricStop::kError};
}

runtime::awaitable<TurnEnding> end_failed_initial_message(ResolvedTurn& turn, acp::AcpError error) {
  // A source without a channel logs an empty channel text.
  const std::string channel =
      turn.source.channel_id() ? turn.source.channel_id()->to_string() : std::string();
  if (error.is<acp::AcpError::AgentExited>()) {
    turn.agent.sessions.invalidate_all();
    // Every path of an initial-message failure reports no metric stop reason.
    co_return TurnEnding{{PromptOutcome::Exited{}}, requeue(turn), std::nullopt};
  }
  if (error.is<acp::AcpError::IdleTimeout>()) {
    LOG_WARN(kSessionLogTarget, "initial_message idle timeout (" +
                                    seconds_text(turn.context->idle_timeout) + "s) for channel " +
                                    channel + " — cancelling");
    auto cancelling = turn.agent.client.cancel_with_cleanup(turn.session_id);
    auto cancelled = co_await std::move(cancelling);
    // An agent that exits while the cancel runs ends the turn as an exit, with every session
    // forgotten.
    if (!cancelled && cancelled.error().is<acp::AcpError::AgentExited>()) {
      turn.agent.sessions.invalidate_all();
      co_return TurnEnding{{PromptOutcome::Exited{}}, requeue(turn), std::nullopt};
    }
    // Any other cancel failure is only logged, and the source's session is forgotten either way.
    if (!cancelled) {
      LOG_ERROR(kSessionLogTarget, "cancel_with_cleanup failed during initial_message timeout: " +
                                       cancelled.error().to_string());
    }
    turn.agent.sessions.invalidate(turn.source);
    co_return TurnEnding{{PromptOutcome::Timeout{TimeoutKind::kIdle}}, requeue(turn), std::nullopt};
  }
  if (const auto* hard = error.get_if<acp::AcpError::HardTimeout>()) {
    const bool recently_active = hard->silence < kRecentActivity;
    LOG_ERROR(kSessionLogTarget, "hard timeout (" + seconds_text(turn.context->max_turn_duration) +
                                     "s cap, silence " + base::duration_text(hard->silence) +
                                     ", recently_active=" + (recently_active ? "true" : "false") +
                                     ") during initial_message for channel " + channel +
                                     " — agent process is unrecoverable");
    // Unlike `end_at_time_limit`, a hard timeout here forgets every session without a cancel
    // attempt and hands the batch back according to the dedup mode. Recent activity only decides
    // which hard-timeout kind is reported.
    turn.agent.sessions.invalidate_all();
    co_return TurnEnding{{PromptOutcome::Timeout{recently_active ? TimeoutKind::kHardActive
                                                                 : TimeoutKind::kHardInactive}},
                         requeue(turn),
                         std::nullopt};
  }
  LOG_ERROR(kSessionLogTarget, "initial_message failed for channel " + channel + ": " +
                                   error.to_string() + " — invalidating session");
  // A generic failure forgets only the source's session and hands the batch back according to the
  // dedup mode.
  turn.agent.sessions.invalidate(turn.source);
  co_return TurnEnding{{PromptOutcome::Error{std::move(error)}}, requeue(turn), std::nullopt};
}

}  // namespace tavrel::pool
