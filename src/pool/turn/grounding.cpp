/*
 * Grounds a channel turn in project context before its prompt is built. `ground_turn` resolves the
 * channel type and reads the channel's recorded scope, then runs the preflight under a time limit.
 * It branches on five results: timeout, error, withheld, unchanged, and grounded. Every branch
 * sets the turn clock's brief label and timing, logs, and sends one "keelbrook_grounding" observer
 * record. `drop_stale_session` is the shared step that forgets a channel session grounded in a
 * scope that no longer applies. Callers gate on `grounding_applies` first.
 */
#include "pool/turn/grounding.hpp"

#include <variant>

#include "base/log.hpp"
#include "keelbrook_preflight/ground.hpp"
#include "keelbrook_preflight/task.hpp"
#include "pool/session/orv_close.hpp"
#include "runtime/time.hpp"

namespace tavrel::pool {
namespace {

using nlohmann::json;
namespace preflight = keelbrook_preflight;

// Drops the channel's session when it was grounded in a recorded scope: a managed session is
// closed at the agent first. The close's failure is returned, not acted on.
runtime::awaitable<std::optional<acp::AcpError>> drop_stale_session(OwnedAgent& agent,
                                                                    bool managed_provider,
                                                                    base::Uuid channel) {
  // A channel with no recorded scope keeps its session, even when the preflight timed out or
  // failed.
  if (!agent.sessions.scopes.contains(channel)) co_return std::nullopt;
  if (!managed_provider) {
    // An unmanaged session is only forgotten locally; no close is sent to the agent.
    agent.sessions.invalidate_channel(channel);
    co_return std::nullopt;
  }
  auto closed = co_await close_orv_session_before_invalidation(agent, channel);
  // On a failed close this function invalidates nothing itself and returns the error for the
  // caller.
  if (!closed) co_return std::move(closed).error();
  co_return std::nullopt;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  // The clock is built from `start` only to reuse its millisecond arithmetic.
  return TurnClock(start, {}).elapsed_ms(std::chrono::steady_clock::now());
}

}  // namespace

bool grounding_applies(const PromptContext& context,
                       const std::optional<queue::FlushBatch>& batch) {
  // Both conditions are needed: a text-only turn or a context without a grant is never grounded.
  return batch.has_value() && context.process_grant != nullptr;
}

runtime::awaitable<TurnGrounding> ground_turn(OwnedAgent& agent, SharedPromptContext context,
                                              queue::FlushBatch batch, TurnClock& clock,
                                              GroundingLimits limits) {
  const base::Uuid channel = batch.channel;
  const std::string channel_text = channel.to_string();
  auto resolving = context->channel_info.resolve(channel);
  const auto info = co_await std::move(resolving);
  std::optional<std::string> channel_type;
  // An unresolved channel passes no channel type to the preflight.
  if (info) channel_type = info->channel_type;

  std::optional<keelbrook::ContextScope> recorded;
  if (auto found = agent.sessions.scopes.find(channel); found != agent.sessions.scopes.end()) {
    // The scope is copied so that it can both go to the preflight and be compared with the new
    // scope afterwards.
    recorded = found->second;
  }
  std::string task = preflight::task_for_batch(batch);
  // Timing starts after channel resolution, so `brief_ms` measures the preflight alone.
  const auto started = std::chrono::steady_clock::now();
  auto asking = preflight::ground_route(
      context->process_grant, channel, channel_type, std::move(task), recorded, std::move(batch),
      preflight::PreflightOptions{.exchange_limit = limits.exchange});
  // Two layers: an empty outer optional means the limit expired, and an error in the inner
  // expected means the preflight itself failed.
  auto answer = co_await runtime::with_timeout(
      std::chrono::duration_cast<runtime::Clock::duration>(limits.preflight), std::move(asking));
  // This is set before branching, so every outcome, timeout included, records its duration.
  clock.brief_ms = ms_since(started);

  TurnGrounding out;
  const bool managed = context->managed_provider;
  if (!answer) {
    clock.brief = "timeout";
    LOG_WARN(
        kPoolLogTarget, "Keelbrook preflight timed out", {"channel", channel_text},
        {"timeout_ms",
         static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(limits.preflight).count())});
    out.pending_close_failure = co_await drop_stale_session(agent, managed, channel);
    agent.client.observe("keelbrook_grounding", json{{"status", "timeout"}});
    // A timeout and a failure put the same "unavailable" section first in the prompt.
    out.section = std::string(preflight::unavailable_prompt_section());
    co_return out;
  }
  if (!*answer) {
    clock.brief = "unavailable";
    LOG_WARN(kPoolLogTarget, "Keelbrook preflight failed", {"channel", channel_text},
             {"error", answer->error()});
    out.pending_close_failure = co_await drop_stale_session(agent, managed, channel);
    agent.client.observe("keelbrook_grounding", json{{"status", "unavailable"}});
    out.section = std::string(preflight::unavailable_prompt_section());
    co_return out;
  }
  preflight::RouteGrounding& grounding = **answer;
  if (std::holds_alternative<preflight::Withheld>(grounding)) {
    clock.brief = "withheld";
    LOG_INFO(kPoolLogTarget,
             "Keelbrook context withheld — this conversation includes a reader without access",
             {"channel", channel_text});
    // Withheld context always drops a scoped session, because a session grounded in project
    // context must not carry it into this conversation.
    out.pending_close_failure = co_await drop_stale_session(agent, managed, channel);
    agent.client.observe("keelbrook_grounding", json{{"status", "withheld"}});
    out.section = std::string(preflight::audience_restricted_prompt_section());
    co_return out;
  }
  // An unchanged scope adds no prompt section, records no scope and keeps the session.
  if (std::holds_alternative<preflight::Unchanged>(grounding)) {
    clock.brief = "unchanged";
    LOG_INFO(kPoolLogTarget, "Keelbrook scope verified for managed turn",
             {"channel", channel_text});
    agent.client.observe("keelbrook_grounding", json{{"status", "scope_verified"}});
    co_return out;
  }
  auto& grounded = std::get<preflight::Grounded>(grounding);
  clock.brief = "grounded";
  // With no recorded scope this is false, so a channel's first grounding keeps its session and
  // only records the scope.
  const bool scope_changed =
      recorded && preflight::conversation_scope_changed(*recorded, grounded.scope);
  if (scope_changed) {
    out.pending_close_failure = co_await drop_stale_session(agent, managed, channel);
  }
  LOG_INFO(kPoolLogTarget, "Keelbrook project evidence attached to managed turn",
           {"channel", channel_text}, {"workspace_id", grounded.scope.workspace_id},
           {"project_id", grounded.scope.project_id}, {"source", grounded.scope.source},
           {"scope_changed", scope_changed});
  agent.client.observe("keelbrook_grounding", json{{"projectId", grounded.scope.project_id},
                                                   {"scopeChanged", scope_changed},
                                                   {"source", grounded.scope.source},
                                                   {"status", "grounded"}});
  // The size is read before the brief is moved into the section.
  clock.brief_bytes = grounded.brief.size();
  out.section = std::move(grounded.brief);
  // The scope is handed back rather than stored, because the caller records it only after the
  // prompt has run.
  out.scope_to_record.emplace(channel, std::move(grounded.scope));
  co_return out;
}

}  // namespace tavrel::pool
