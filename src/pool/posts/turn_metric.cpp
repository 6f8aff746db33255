/*
 * Builds and publishes the per-turn metric. publish_agent_turn_metric first logs the timing
 * through log_timing. Then, only when it has usage and an owner key, it fills the payload with
 * turn_metric_payload, seals it for the owner, wraps it in an event signed with the client's keys
 * and submits it under limits.turn_metric. turn_metric_inputs seeds the inputs from the shared
 * context, and the caller fills the rest before publishing. Each failed step logs one warning and
 * ends the call.
 */
#include "pool/posts/turn_metric.hpp"

#include <chrono>
#include <vector>

#include "base/log.hpp"
#include "base/time_text.hpp"
#include "nostr/event.hpp"

namespace tavrel::pool {

namespace metric = core::agent_turn_metric;

namespace {

// Only the optional fields that are present become log fields, so a turn without a brief logs no
// brief keys; turn_id is always the first field.
void log_timing(const std::string& turn_id, const metric::TurnTiming& timing) {
  std::vector<log::Field> fields{{"turn_id", turn_id}};
  if (timing.semantic_route) fields.emplace_back("semantic_route", *timing.semantic_route);
  if (timing.semantic_route_ms) fields.emplace_back("semantic_route_ms", *timing.semantic_route_ms);
  if (timing.brief) fields.emplace_back("brief", *timing.brief);
  if (timing.brief_ms) fields.emplace_back("brief_ms", *timing.brief_ms);
  if (timing.brief_bytes) fields.emplace_back("brief_bytes", *timing.brief_bytes);
  if (timing.agent_start_ms) fields.emplace_back("agent_start_ms", *timing.agent_start_ms);
  if (timing.total_ms) fields.emplace_back("total_ms", *timing.total_ms);
  if (log::enabled(log::Level::kInfo, kMetricsLogTarget)) {
    log::emit(log::Level::kInfo, kMetricsLogTarget, "harness turn timing", std::move(fields));
  }
}

}  // namespace

// Only identity and owner come from the context; turn_id, channel, usage, timing and stop_reason
// keep their defaults until the caller sets them.
TurnMetricInputs turn_metric_inputs(const PromptContext& context) {
  TurnMetricInputs inputs;
  inputs.agent_identity = context.agent_identity;
  inputs.owner_key = context.owner_pubkey;
  return inputs;
}

metric::AgentTurnMetricPayload turn_metric_payload(const TurnMetricInputs& inputs,
                                                   const usage::TurnUsage& usage) {
  metric::AgentTurnMetricPayload payload;
  payload.harness = inputs.agent_identity;
  payload.model = usage.model;
  // A heartbeat turn has no channel, so channel_id keeps its default.
  if (inputs.channel) payload.channel_id = inputs.channel->to_string();
  payload.session_id = usage.session_id;
  payload.turn_id = inputs.turn_id;
  payload.turn_seq = usage.turn;
  // Three fractional digits give millisecond precision, with a literal Z as the offset.
  payload.timestamp = base::rfc3339_utc_fixed(std::chrono::system_clock::now(), 3,
                                              base::Rfc3339Offset::kZ);
  // turn holds this turn's deltas and cumulative holds the running totals; the last count is left
  // empty in both.
  payload.turn = metric::TokenCounts{usage.input_tokens_delta, usage.output_tokens_delta,
                                     usage.total_tokens_delta, usage.cost_delta,
                                     usage.cached_input_tokens_delta, std::nullopt};
  payload.cumulative = metric::TokenCounts{usage.input_tokens, usage.output_tokens,
                                           usage.total_tokens, usage.cost,
                                           usage.cached_input_tokens, std::nullopt};
  payload.delta_reliable = usage.delta_reliable;
  payload.stop_reason = inputs.stop_reason;
  payload.timing = inputs.timing;
  return payload;
}

runtime::awaitable<void> publish_agent_turn_metric(relay::RestClient rest, TurnMetricInputs inputs,
                                                   PostLimits limits) {
  // Timing is logged before any early return, so every call logs it, even when nothing is
  // published.
  log_timing(inputs.turn_id, inputs.timing);
  // Without usage there is nothing to report, and without an owner there is no key to seal for, so
  // the call ends after logging.
  if (!inputs.usage || !inputs.owner_key) co_return;
  // Both fields are built once and attached to every warning below.
  const log::Field session_field("session_id", inputs.usage->session_id);
  const log::Field turn_field("turn_id", inputs.turn_id);
  const metric::AgentTurnMetricPayload payload = turn_metric_payload(inputs, *inputs.usage);
  // Sealed with the agent's keys for the owner's key; the result becomes the event content.
  auto sealed = metric::encrypt_agent_turn_metric(rest.keys(), *inputs.owner_key, payload);
  if (!sealed) {
    LOG_WARN(kMetricsLogTarget, "NIP-AM: encrypt failed: " + sealed.error().to_string(),
             session_field, turn_field);
    co_return;
  }
  nostr::EventTemplate event_template;
  event_template.kind = kTurnMetricKind;
  event_template.content = std::move(*sealed);
  // The p tag names the owner the content is sealed for, and the agent tag carries the signing key
  // in hex.
  event_template.tags = {nostr::Tag{"p", inputs.owner_key->to_hex()},
                         nostr::Tag{"agent", rest.public_key().to_hex()}};
  auto event = nostr::sign_event(std::move(event_template), rest.keys());
  if (!event) {
    LOG_WARN(kMetricsLogTarget, "NIP-AM: sign failed: " + event.error().message, session_field,
             turn_field);
    co_return;
  }
  auto submit = submit_within(std::move(rest), std::move(*event), limits.turn_metric);
  const TimedAnswer answer = co_await std::move(submit);
  // An empty outer value means the limit elapsed and an inner error means the relay refused; a
  // success logs nothing.
  if (!answer) {
    LOG_WARN(kMetricsLogTarget, "NIP-AM: publish timed out", session_field, turn_field);
  } else if (!*answer) {
    LOG_WARN(kMetricsLogTarget, "NIP-AM: publish failed: " + answer->error().to_string(),
             session_field, turn_field);
  }
}

}  // namespace tavrel::pool
