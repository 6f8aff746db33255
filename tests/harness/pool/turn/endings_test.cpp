/*
 * Exercises the helpers that decide how a prompt turn ends: the labels and log lines for its
 * source and stop reason, per-source turn counting that triggers session rotation, how a
 * time-limit stop or a failed cancellation becomes a PromptOutcome and whether every session is
 * invalidated, and when a cancelled batch is requeued. Outcomes are compared through outcome_text,
 * which renders each variant as short text. Control-signal tests check what receiving a signal
 * does to an agent and which signals make a SessionState forget the session a completed turn used.
 * The last test covers TurnClock timing fields and the single turn_completed record a
 * TurnCompletionGuard emits.
 */
#include "pool/turn/endings.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "harness/pool/agents/agents_fixture.hpp"
#include "observer.hpp"
#include "pool/turn/turn_state.hpp"

namespace tavrel::pool::test {
namespace {

using acp::AcpError;
using acp::StopReason;
using config::DedupMode;
using log::Level;

// The channel every test uses; its text form is expected verbatim in labels and log lines.
const base::Uuid kC = channel_n(5);
const std::string kCText = kC.to_string();

// Generation 7 lets the requeue checks show that a requeued batch keeps its generation.
queue::FlushBatch batch_in(const base::Uuid& channel) {
  queue::FlushBatch b;
  b.channel = channel;
  b.generation = 7;
  return b;
}

// Turns each PromptOutcome alternative into a comparable string; Timeout splits into idle, hard
// active and hard inactive, and the final branch prints the drain limit's count, which the tests
// expect in nanoseconds, e.g. 7 s as 7000000000ns.
std::string outcome_text(const PromptOutcome& o) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, PromptOutcome::Ok>) {
          return "Ok(" + std::string(acp::stop_reason_name(v.stop_reason)) + ")";
        } else if constexpr (std::is_same_v<V, PromptOutcome::Error>) {
          return "Error(" + v.error.debug() + ")";
        } else if constexpr (std::is_same_v<V, PromptOutcome::Exited>) {
          return "Exited";
        } else if constexpr (std::is_same_v<V, PromptOutcome::Timeout>) {
          return v.kind == TimeoutKind::kIdle         ? "Timeout(idle)"
                 : v.kind == TimeoutKind::kHardActive ? "Timeout(hard, active)"
                                                      : "Timeout(hard, inactive)";
        } else if constexpr (std::is_same_v<V, PromptOutcome::Cancelled>) {
          return "Cancelled";
        } else {
          return "CancelDrainTimeout(" + std::to_string(v.limit.count()) + "ns)";
        }
      },
      o.value);
}

TEST(TurnNames, LabelsDebugFormsAndMetricStopReasons) {
  EXPECT_EQ(prompt_label(PromptSource::heartbeat()), "heartbeat");
  EXPECT_EQ(prompt_label(PromptSource::channel(kC)), "channel " + kCText);
  EXPECT_EQ(source_debug_text(PromptSource::heartbeat()), "Heartbeat");
  EXPECT_EQ(source_debug_text(PromptSource::channel(kC)), "Channel(" + kCText + ")");
  using M = core::agent_turn_metric::StopReason;
  EXPECT_EQ(metric_stop_reason(StopReason::EndTurn), M::kEndTurn);
  EXPECT_EQ(metric_stop_reason(StopReason::Cancelled), M::kCancelled);
  EXPECT_EQ(metric_stop_reason(StopReason::MaxTokens), M::kMaxTokens);
  EXPECT_EQ(metric_stop_reason(StopReason::MaxTurnRequests), M::kMaxTurnRequests);
  // Refusal has no metric value of its own here and maps to kUnknown.
  EXPECT_EQ(metric_stop_reason(StopReason::Refusal), M::kUnknown);
}

TEST(TurnEndings, StopReasonLogLines) {
  struct Case {
    StopReason reason;
    Level level;
    std::string message;
  };
  // Only end_turn logs at info; every other stop reason logs a warning, all under the pool::prompt
  // target.
  const std::vector<Case> cases = {
      {StopReason::EndTurn, Level::kInfo, "turn complete for heartbeat: end_turn"},
      {StopReason::Cancelled, Level::kWarn, "turn cancelled for heartbeat"},
      {StopReason::MaxTokens, Level::kWarn,
       "turn hit max_tokens for heartbeat — session will be rotated"},
      {StopReason::MaxTurnRequests, Level::kWarn,
       "turn spent its round budget for heartbeat — session is kept for the continuation"},
      {StopReason::Refusal, Level::kWarn, "turn refused for heartbeat"},
  };
  for (const auto& c : cases) {
    // A new capture per case, so a line from an earlier case cannot satisfy the check.
    log::CaptureSink logs{"trace"};
    log_stop_reason(PromptSource::heartbeat(), c.reason);
    EXPECT_TRUE(logs.contains(c.level, "pool::prompt", c.message)) << c.message;
  }
  log::CaptureSink logs{"trace"};
  log_stop_reason(PromptSource::channel(kC), StopReason::EndTurn);
  EXPECT_TRUE(logs.contains(Level::kInfo, "pool::prompt",
                            "turn complete for channel " + kCText + ": end_turn"));
}

TEST(TurnEndings, RotationByTurnCountAndMaxTokens) {
  {
    // With a maximum of 3 the channel's count goes 1, then 2 (a round-budget stop still counts),
    // then 3, which reaches the maximum and asks for rotation.
    SCOPED_TRACE("a maximum of 3 on a channel");
    SessionState s;
    const auto src = PromptSource::channel(kC);
    EXPECT_FALSE(count_turn_and_decide_rotation(s, src, StopReason::EndTurn, 3));
    EXPECT_FALSE(count_turn_and_decide_rotation(s, src, StopReason::MaxTurnRequests, 3))
        << "counts and keeps the session";
    EXPECT_EQ(s.turn_counts.at(kC), 2u);
    EXPECT_TRUE(count_turn_and_decide_rotation(s, src, StopReason::EndTurn, 3));
  }
  {
    // A maximum of 0 turns count-based rotation off and records no count, while max_tokens still
    // rotates.
    SCOPED_TRACE("a maximum of 0: only max_tokens rotates, nothing is counted");
    SessionState s;
    EXPECT_FALSE(count_turn_and_decide_rotation(s, PromptSource::channel(kC), StopReason::EndTurn, 0));
    EXPECT_TRUE(count_turn_and_decide_rotation(s, PromptSource::channel(kC), StopReason::MaxTokens, 0));
    EXPECT_TRUE(s.turn_counts.empty());
  }
  {
    // Heartbeat turns go to heartbeat_turns, not turn_counts. max_tokens rotates on the first turn
    // even under a maximum of 5; the count after it starts from zero, so the next two end_turn
    // calls give 1 and 2, and 2 meets the new maximum.
    SCOPED_TRACE("max_tokens on the first turn; the heartbeat counts its own turns");
    SessionState s;
    EXPECT_TRUE(count_turn_and_decide_rotation(s, PromptSource::heartbeat(), StopReason::MaxTokens, 5));
    EXPECT_FALSE(count_turn_and_decide_rotation(s, PromptSource::heartbeat(), StopReason::EndTurn, 2));
    EXPECT_TRUE(count_turn_and_decide_rotation(s, PromptSource::heartbeat(), StopReason::EndTurn, 2));
    EXPECT_EQ(s.heartbeat_turns, 2u);
    EXPECT_TRUE(s.turn_counts.empty());
  }
}

TEST(TurnEndings, TimeLimitStopNeverRequeues) {
  struct Case {
    expected<StopReason, AcpError> cancelled;
    bool active;
    std::string outcome;
    bool all;
  };
  // A cancel that returns any stop reason is reported as Ok(Cancelled) and leaves other sessions
  // alone; every cancel error invalidates all sessions, reported as Exited for an exit and
  // otherwise as a hard timeout marked active or inactive by the flag.
  const std::vector<Case> cases = {
      {StopReason::EndTurn, false, "Ok(Cancelled)", false},
      {unexpected(AcpError(AcpError::AgentExited{})), true, "Exited", true},
      {unexpected(AcpError(AcpError::CancelDrainTimeout{std::chrono::seconds(20)})), true,
       "Timeout(hard, active)", true},
      {unexpected(AcpError::protocol("x")), false, "Timeout(hard, inactive)", true},
  };
  for (const auto& c : cases) {
    auto ending = classify_time_limit_stop(c.cancelled, c.active);
    EXPECT_EQ(outcome_text(ending.outcome), c.outcome);
    EXPECT_EQ(ending.invalidate_all, c.all) << c.outcome;
    // A time-limit stop never carries a batch back to the queue.
    EXPECT_FALSE(ending.batch);
  }
  // Here a batch is requeued only in Queue mode, with its generation unchanged; Drop discards it.
  EXPECT_EQ(requeue_when_queueing(DedupMode::Queue, batch_in(kC))->generation, 7u);
  EXPECT_FALSE(requeue_when_queueing(DedupMode::Drop, batch_in(kC)));
}

TEST(ControlSignals, RequeueAndFailedCancellationBySignal) {
  // Expected steer flag of the requeued batch per signal, or nullopt where nothing is requeued:
  // Cancel and Rotate drop the batch, Interrupt and SwitchModel requeue it unsteered, Steer
  // requeues it steered.
  const std::vector<std::pair<ControlSignal, std::optional<bool>>> requeue = {
      {{ControlSignal::Cancel{}}, std::nullopt},
      {{ControlSignal::Interrupt{}}, false},
      {{ControlSignal::Steer{}}, true},
      {{ControlSignal::Rotate{}}, std::nullopt},
      {{ControlSignal::SwitchModel{"m"}}, false},
  };
  for (const auto& [signal, steer] : requeue) {
    SCOPED_TRACE(signal.debug_text());
    auto queued = requeue_cancelled_batch(DedupMode::Queue, signal, batch_in(kC));
    ASSERT_EQ(queued.has_value(), steer.has_value());
    if (queued) {
      EXPECT_EQ(queued->steer, steer);
      EXPECT_EQ(queued->channel, kC);
      EXPECT_EQ(queued->generation, 7u);
    }
    // Drop mode, or no batch at all, yields nothing for any signal.
    EXPECT_FALSE(requeue_cancelled_batch(DedupMode::Drop, signal, batch_in(kC)));
    EXPECT_FALSE(requeue_cancelled_batch(DedupMode::Queue, signal, std::nullopt));
  }

  struct Failure {
    AcpError error;
    std::string outcome;
    bool all;
  };
  // How a failure of the cancel itself is classified: only an agent exit invalidates all sessions;
  // a hard timeout of 3 s reports a drain limit of 5 s, while a drain timeout keeps its own 7 s.
  const std::vector<Failure> failures = {
      {AcpError(AcpError::AgentExited{}), "Exited", true},
      {AcpError(AcpError::IdleTimeout{std::chrono::seconds(30)}), "Timeout(idle)", false},
      {AcpError(AcpError::HardTimeout{std::chrono::seconds(3)}),
       "CancelDrainTimeout(5000000000ns)", false},
      {AcpError(AcpError::CancelDrainTimeout{std::chrono::seconds(7)}),
       "CancelDrainTimeout(7000000000ns)", false},
      {AcpError::protocol("bad"), "Error(" + AcpError::protocol("bad").debug() + ")", false},
  };
  for (const auto& f : failures) {
    auto ending = classify_control_cancel_failure(DedupMode::Queue, f.error,
                                                  {ControlSignal::Steer{}}, batch_in(kC));
    EXPECT_EQ(outcome_text(ending.outcome), f.outcome);
    EXPECT_EQ(ending.invalidate_all, f.all);
    // Because the signal is Steer, the batch is requeued steered whatever the failure.
    ASSERT_TRUE(ending.batch) << "the batch follows the signal";
    EXPECT_EQ(ending.batch->steer, true);
  }
  // Under Cancel the batch is dropped even when the agent exited.
  EXPECT_FALSE(classify_control_cancel_failure(DedupMode::Queue, AcpError(AcpError::AgentExited{}),
                                               {ControlSignal::Cancel{}}, batch_in(kC))
                   .batch);
}

TEST(ControlSignals, ADroppedSenderIsCancel) {
  // Moving the sender into an inner scope destroys it, so the receiver sees a closed channel with
  // no value.
  auto [tx, rx] = runtime::oneshot<ControlSignal>();
  { auto gone = std::move(tx); }
  auto received = rx.try_recv();
  ASSERT_FALSE(received.has_value());
  // A closed channel is read as Cancel; a delivered signal passes through unchanged.
  EXPECT_EQ(control_signal_or_cancel(unexpected(runtime::Closed{})).debug_text(), "Cancel");
  EXPECT_EQ(control_signal_or_cancel(ControlSignal{ControlSignal::Rotate{}}).debug_text(),
            "Rotate");
}

class ControlReceipt : public AgentsFixture {};

TEST_F(ControlReceipt, SwitchModelSticksAndLateRotateOrSwitchForgetsTheSession) {
  OwnedAgent a = agent(0);
  // SwitchModel stores the new model and the switched flag yet returns false; Rotate returns true,
  // Cancel false.
  EXPECT_FALSE(receive_control_signal(a, {ControlSignal::SwitchModel{"opus"}}));
  EXPECT_EQ(a.configured_model, "opus");
  EXPECT_TRUE(a.model_switched);
  EXPECT_TRUE(receive_control_signal(a, {ControlSignal::Rotate{}}));
  EXPECT_FALSE(receive_control_signal(a, {ControlSignal::Cancel{}}));

  // For each signal a channel session and a heartbeat session are set, then both sources complete
  // before the signal: only Rotate and SwitchModel forget them, the others keep both.
  for (const ControlSignal& signal :
       {ControlSignal{ControlSignal::Cancel{}}, ControlSignal{ControlSignal::Interrupt{}},
        ControlSignal{ControlSignal::Steer{}}, ControlSignal{ControlSignal::Rotate{}},
        ControlSignal{ControlSignal::SwitchModel{"m"}}}) {
    SessionState s;
    s.sessions[kC] = "s";
    s.heartbeat_session = "hb";
    apply_completed_before_control_signal(s, PromptSource::channel(kC), signal);
    apply_completed_before_control_signal(s, PromptSource::heartbeat(), signal);
    const bool forgets = std::holds_alternative<ControlSignal::Rotate>(signal.value) ||
                         std::holds_alternative<ControlSignal::SwitchModel>(signal.value);
    EXPECT_EQ(s.sessions.contains(kC), !forgets) << signal.debug_text();
    EXPECT_EQ(s.heartbeat_session.has_value(), !forgets) << signal.debug_text();
  }
}

TEST(TurnRecords, ClockTimingAndTheCompletionRecord) {
  const auto t0 = std::chrono::steady_clock::now();
  TurnClock clock(t0, "2026-12-14T20:00:00Z");
  // timing takes the read time and reports milliseconds since the start, 1500 here, with every
  // optional field empty until set.
  auto bare = clock.timing(t0 + std::chrono::milliseconds(1500));
  EXPECT_EQ(bare.total_ms, 1500u);
  EXPECT_FALSE(bare.semantic_route || bare.semantic_route_ms || bare.brief || bare.agent_start_ms);
  clock.semantic_route = "selected_harness";
  clock.semantic_route_ms = 40;
  clock.brief_ms = 12;  // no label: not reported
  clock.brief_bytes = 900;
  clock.agent_start_ms = 70;
  // Read 5 ms before the start, the total saturates instead of wrapping.
  auto full = clock.timing(t0 - std::chrono::milliseconds(5));
  EXPECT_EQ(full.total_ms, 0u) << "a clock read before the start saturates at 0";
  EXPECT_EQ(full.semantic_route, "selected_harness");
  EXPECT_EQ(full.semantic_route_ms, 40u);
  // brief_ms was set without a brief label, so neither is reported, while brief_bytes and the
  // other set fields are.
  EXPECT_EQ(full.brief, std::nullopt);
  EXPECT_EQ(full.brief_ms, std::nullopt);
  EXPECT_EQ(full.brief_bytes, 900u);
  EXPECT_EQ(full.agent_start_ms, 70u);

  auto bus = observer::ObserverHandle::in_process();
  {
    // A guard emits its record when destroyed; after the move only the moved-to guard emits, and a
    // guard with no bus emits nothing, so exactly one record reaches the bus.
    TurnCompletionGuard guard(bus, 2, "turn-9", kC);
    TurnCompletionGuard moved(std::move(guard));
    TurnCompletionGuard silent(std::nullopt, 1, "turn-x", std::nullopt);
  }
  const auto events = bus.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "turn_completed");
  EXPECT_EQ(events[0].agent_index, 2u);
  EXPECT_EQ(events[0].turn_id, "turn-9");
  EXPECT_EQ(events[0].channel_id, kCText);
  EXPECT_EQ(events[0].session_id, std::nullopt);
  // The record carries the guard's agent index, turn id and channel text, no session id and an
  // empty payload.
  EXPECT_EQ(events[0].payload, nlohmann::json::object());
}

}  // namespace
}  // namespace tavrel::pool::test
