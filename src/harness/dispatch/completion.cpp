/*
 * Turns a finished turn's outcome and the main loop's facts into plain plans. `settle_plan`
 * decides how the batch is settled, and `agent_fate` decides whether the agent is returned or
 * replaced and what is logged and sent to observers. `settle_plan`'s `log_suffix` becomes
 * `agent_fate`'s `batch_log_suffix`, so the batch is settled before the agent's fate is decided.
 * `give_up_facts` and `retries_spent_notice` serve the path where the queue refuses a requeue.
 * `panic_plan` and `panic_respawn_plan` cover a turn task that failed outright. The helpers
 * classify errors by case-sensitive substring matches against fixed marker lists.
 */
#include "harness/dispatch/completion.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <variant>

#include "base/time_text.hpp"
#include "harness/dispatch/dead_letter.hpp"
#include "pool/posts/trusted_reply.hpp"
#include "stop_notice/stop_notice.hpp"

namespace tavrel {
namespace {

using pool::PromptOutcome;

// Display-text fragments of errors raised by the harness's own grant and protocol handling.
constexpr std::array<std::string_view, 8> kInternalMarkers{"orv_",
                                                           "Orv grant",
                                                           "vantrelle_",
                                                           "Vantrelle grant",
                                                           "Protocol error:",
                                                           "Orv authority",
                                                           "revocation storage",
                                                           "Orv grant revocation"};

// These markers are looked for only in an `AgentError`'s message, case-sensitively; the same text
// inside any other error kind never counts as an auth failure.
constexpr std::array<std::string_view, 2> kAuthMarkers{"Re-authenticate", "API Error: 401"};

// This suffix is chosen whenever the channel was removed, even for a hard timeout, because that
// check comes first in `settle_plan`. The time-limit text then ends with "(600s) — batch dropped
// (channel removed)".
constexpr std::string_view kSuffixRemoved = " \u2014 batch dropped (channel removed)";
constexpr std::string_view kSuffixStopNotice = " \u2014 ended with the stop notice (not requeued)";
// `agent_fate` falls back to this suffix when the caller passes no batch suffix.
constexpr std::string_view kSuffixNoBatch = " (no batch to retry)";

// Only idle time-outs are excluded; every other `TimeoutKind` counts as hard.
bool is_hard_timeout(const PromptOutcome& outcome) {
  const auto* t = outcome.get_if<PromptOutcome::Timeout>();
  return t != nullptr && t->kind != pool::TimeoutKind::kIdle;
}

// Only an `Error` outcome that carries an `AgentError` can match.
bool is_auth_failure(const PromptOutcome& outcome) {
  const auto* failed = outcome.get_if<PromptOutcome::Error>();
  if (failed == nullptr) return false;
  const auto* agent = failed->error.get_if<acp::AcpError::AgentError>();
  return agent != nullptr && std::any_of(kAuthMarkers.begin(), kAuthMarkers.end(), [&](auto m) {
           return agent->message.find(m) != std::string::npos;
         });
}

// Errors after which the agent's pipe cannot be trusted any more.
bool is_transport_error(const acp::AcpError& error) {
  // `AgentError` and `BrokerError` are not in this set, so they leave the agent in place.
  return error.is<acp::AcpError::Io>() || error.is<acp::AcpError::Timeout>() ||
         error.is<acp::AcpError::WriteTimeout>() || error.is<acp::AcpError::Protocol>();
}

// This is the shared shape of every "turn_error" payload. `agent_fate` may add a "code" key to it
// afterwards.
nlohmann::json turn_error(const PromptOutcome& outcome, std::string error) {
  return {{"outcome", outcome_label(outcome)}, {"error", std::move(error)}};
}

}  // namespace

std::string_view outcome_label(const PromptOutcome& outcome) {
  return std::visit(
      [](const auto& v) -> std::string_view {
        using V = std::decay_t<decltype(v)>;
        // Each alternative maps to one fixed label; a time-out is split by its kind.
        if constexpr (std::is_same_v<V, PromptOutcome::Ok>) return "ok";
        if constexpr (std::is_same_v<V, PromptOutcome::Error>) return "error";
        if constexpr (std::is_same_v<V, PromptOutcome::Exited>) return "exited";
        if constexpr (std::is_same_v<V, PromptOutcome::Timeout>) {
          return v.kind == pool::TimeoutKind::kIdle ? "idle_timeout" : "hard_timeout";
        }
        if constexpr (std::is_same_v<V, PromptOutcome::Cancelled>) return "cancelled";
        if constexpr (std::is_same_v<V, PromptOutcome::CancelDrainTimeout>) {
          return "cancel_drain_timeout";
        }
      },
      outcome.value);
}

bool is_internal_harness_error(const acp::AcpError& error) {
  // Broker errors count without looking at their text; every other kind is judged by a substring
  // search of its display text.
  if (error.is<acp::AcpError::BrokerError>()) return true;
  const std::string text = error.to_string();
  return std::any_of(kInternalMarkers.begin(), kInternalMarkers.end(),
                     [&](std::string_view m) { return text.find(m) != std::string::npos; });
}

SettlePlan settle_plan(const PromptOutcome& outcome, const queue::FlushBatch& batch,
                       bool channel_removed) {
  // The order of checks is the precedence. A removed channel drops even a cancelled or
  // hard-timed-out batch.
  if (channel_removed)
    return {SettleAction::kDropRemovedChannel, false, std::nullopt, kSuffixRemoved};
  if (outcome.get_if<PromptOutcome::Cancelled>() != nullptr ||
      outcome.get_if<PromptOutcome::CancelDrainTimeout>() != nullptr) {
    // When the batch carries no steer value, the interrupted batch is kept as steering.
    return {SettleAction::kKeepInterrupted, batch.steer.value_or(true), std::nullopt, {}};
  }
  // Idle time-outs fall through every later check to `kRequeue`, because `dead_letter_notice`
  // yields nothing for a `Timeout`.
  if (is_hard_timeout(outcome)) {
    return {SettleAction::kTimeLimitStopNotice, false,
            stop_notice::stop_notice(stop_notice::StopKind::kTimeLimit, {}), kSuffixStopNotice};
  }
  // The auth check runs before the dead-letter lookup, so an auth message never gets a dead-letter
  // notice.
  if (is_auth_failure(outcome)) {
    return {SettleAction::kAuthNotice, false, std::string(kAuthFailedNotice), {}};
  }
  if (auto notice = dead_letter_notice(outcome)) {
    return {SettleAction::kDeadLetterNotice, false, std::move(notice), {}};
  }
  // Reached by `Ok`, `Exited`, idle time-outs and errors that carry no notice.
  return {SettleAction::kRequeue, false, std::nullopt, {}};
}

std::string retries_spent_notice() {
  return stop_notice::stop_notice(stop_notice::StopKind::kErrorAfterRetrying, {});
}

GiveUpFacts give_up_facts(const PromptOutcome& outcome) {
  if (const auto* failed = outcome.get_if<PromptOutcome::Error>()) {
    // Only `Error` outcomes can be marked internal.
    return {failed->error.to_string(), is_internal_harness_error(failed->error)};
  }
  if (outcome.get_if<PromptOutcome::Exited>() != nullptr)
    return {"the agent process exited", false};
  if (const auto* t = outcome.get_if<PromptOutcome::Timeout>()) {
    return {t->kind == pool::TimeoutKind::kIdle ? "the turn timed out"
                                                : "the turn exceeded the maximum duration",
            false};
  }
  // Reached by `Ok`, `Cancelled` and `CancelDrainTimeout`.
  return {"repeated failures", false};
}

FatePlan agent_fate(const PromptOutcome& outcome, std::uint64_t max_turn_duration_secs,
                    std::optional<std::string_view> batch_log_suffix) {
  constexpr std::string_view kRespawning = "agent_returned \u2014 respawning";
  // `Ok` and `Cancelled` return the agent quietly, with no `turn_error` payload.
  if (outcome.get_if<PromptOutcome::Ok>() != nullptr) {
    return {AgentFate::kReturn, false, "agent_returned", {}, {}, {}};
  }
  if (outcome.get_if<PromptOutcome::Cancelled>() != nullptr) {
    return {AgentFate::kReturn, false, "agent_returned (cancelled)", {}, {}, {}};
  }
  if (const auto* failed = outcome.get_if<PromptOutcome::Error>()) {
    std::string text = failed->error.to_string();
    // A reply the relay did not take says nothing of the agent's pipe: the agent stays, and the
    // requeued batch is answered again once the relay is back.
    if (is_transport_error(failed->error) && !pool::reply_submission_failed(failed->error)) {
      return {AgentFate::kReplace,
              true,
              "transport/protocol error \u2014 respawning agent",
              text,
              {},
              turn_error(outcome, text)};
    }
    // An error that is neither a transport error nor excused keeps the agent but still warns. An
    // `AgentError`'s code is added to the record.
    nlohmann::json record = turn_error(outcome, text);
    if (const auto* agent = failed->error.get_if<acp::AcpError::AgentError>()) {
      record["code"] = agent->code;
    }
    return {AgentFate::kReturn, true, "agent_returned (application error \u2014 pipe intact)",
            std::move(text),    {},   std::move(record)};
  }
  if (outcome.get_if<PromptOutcome::Exited>() != nullptr) {
    return {AgentFate::kReplace,
            true,
            kRespawning,
            {},
            {},
            turn_error(outcome, "Agent process exited unexpectedly")};
  }
  if (const auto* t = outcome.get_if<PromptOutcome::Timeout>()) {
    if (t->kind == pool::TimeoutKind::kIdle) {
      return {AgentFate::kReplace,
              true,
              kRespawning,
              {},
              {},
              turn_error(outcome, "Agent session timed out due to inactivity")};
    }
    // With 600 and no batch suffix, this yields "Agent turn exceeded the maximum duration (600s)
    // (no batch to retry)".
    std::string text = "Agent turn exceeded the maximum duration (" +
                       std::to_string(max_turn_duration_secs) + "s)" +
                       std::string(batch_log_suffix.value_or(kSuffixNoBatch));
    return {AgentFate::kReplace, true, kRespawning, {}, {}, turn_error(outcome, std::move(text))};
  }
  // After the checks above, `CancelDrainTimeout` is the only alternative left. Its limit fills
  // both `grace` and the error text.
  const auto& drain = std::get<PromptOutcome::CancelDrainTimeout>(outcome.value);
  return {AgentFate::kReplace,
          true,
          "agent_returned \u2014 respawning (cancel-drain timeout)",
          {},
          drain.limit,
          turn_error(outcome, "Agent did not stop within " + base::duration_text(drain.limit) +
                                  " after cancellation; the agent process is being replaced.")};
}

bool no_agent_left(const AgentCensus& census) {
  // All three conditions must hold; a pending respawn alone means an agent is still coming.
  return census.occupied_slots == 0 && census.running_turns == 0 && !census.respawn_pending;
}

PanicPlan panic_plan(const pool::TaskMeta& record, bool channel_removed) {
  PanicPlan plan;
  plan.channel = record.channel;
  // The batch action is set only when the record holds a batch; otherwise it stays `kNone`. A
  // missing channel is checked before removal, so such a batch is simply dropped.
  if (record.batch) {
    if (!record.channel) {
      plan.batch = PanicBatchAction::kDrop;
    } else if (channel_removed) {
      plan.batch = PanicBatchAction::kDropRemovedChannel;
    } else {
      plan.batch = PanicBatchAction::kRequeue;
    }
  }
  return plan;
}

PanicRespawnPlan panic_respawn_plan(const CrashDecision& decision) {
  switch (decision.kind) {
    // A probe respawns at once. An open circuit does not respawn. Back-off respawns after the
    // decision's delay.
    case CrashDecision::Kind::kProbe:
      return {true, std::chrono::nanoseconds::zero(), log::Level::kInfo,
              "circuit half-open \u2014 probe respawn after panic", std::nullopt};
    case CrashDecision::Kind::kOpen:
      return {false, std::chrono::nanoseconds::zero(), log::Level::kError,
              "circuit open after panic \u2014 not respawning", std::nullopt};
    case CrashDecision::Kind::kBackoff:
      break;
  }
  return {true, decision.delay, log::Level::kInfo, "respawn backoff after panic",
          std::chrono::duration_cast<std::chrono::milliseconds>(decision.delay).count()};
}

nlohmann::json agent_panic_payload(std::string_view description) {
  // The "outcome" key reads "panic", a label `outcome_label` never produces.
  return {{"error", "Agent task panicked: " + std::string(description)}, {"outcome", "panic"}};
}

}  // namespace tavrel
