/*
 * Converts stop reasons between the enum, their wire text and their diagnostic names through one
 * table, reads the stop reason out of a "session/prompt" result, and builds the prompt and
 * steering parameters from a list of texts. Both steering forms reuse the prompt parameters, one
 * of them adding a run id.
 */
#include "acp/prompt.hpp"

#include <array>

#include "base/ascii.hpp"
#include "base/debug_text.hpp"

namespace tavrel::acp {

namespace {

struct StopReasonNames {
  StopReason reason;
  std::string_view wire;
  std::string_view name;
};

// Rows must stay in the enum's declaration order because names_of indexes the table by the enum's
// numeric value: MaxTokens is 2, so row 2 gives "max_tokens".
constexpr std::array<StopReasonNames, 5> kStopReasons = {{
    {StopReason::EndTurn, "end_turn", "EndTurn"},
    {StopReason::Cancelled, "cancelled", "Cancelled"},
    {StopReason::MaxTokens, "max_tokens", "MaxTokens"},
    {StopReason::MaxTurnRequests, "max_turn_requests", "MaxTurnRequests"},
    {StopReason::Refusal, "refusal", "Refusal"},
}};

const StopReasonNames& names_of(StopReason reason) {
  return kStopReasons[static_cast<std::size_t>(reason)];
}

}  // namespace

std::string_view stop_reason_wire_text(StopReason reason) { return names_of(reason).wire; }
std::string_view stop_reason_name(StopReason reason) { return names_of(reason).name; }

std::optional<StopReason> stop_reason_from_str(std::string_view text) {
  // Only ASCII letters are lowered, so "END_TURN" matches end_turn, while "EndTurn" becomes
  // "endturn" and matches nothing.
  const std::string lowered = base::ascii_lowercase(text);
  for (const auto& entry : kStopReasons) {
    if (lowered == entry.wire) return entry.reason;
  }
  return std::nullopt;
}

expected<StopReason, AcpError> parse_stop_reason(const nlohmann::json& result) {
  // find is called only on an object; any other value, or a missing or non-text member, gives the
  // same "missing stopReason" error.
  auto it = result.is_object() ? result.find("stopReason") : result.end();
  if (!result.is_object() || it == result.end() || !it->is_string()) {
    return unexpected(AcpError::protocol("session/prompt response missing stopReason"));
  }
  const auto& text = it->get_ref<const std::string&>();
  if (auto reason = stop_reason_from_str(text)) return *reason;
  return unexpected(AcpError::protocol("unknown stopReason: " + base::debug_quoted(text)));
}

nlohmann::json content_blocks(const std::vector<std::string>& texts) {
  auto blocks = nlohmann::json::array();
  for (const auto& text : texts) blocks.push_back({{"text", text}, {"type", "text"}});
  return blocks;
}

nlohmann::json build_prompt_params(std::string_view session_id,
                                   const std::vector<std::string>& texts) {
  return {{"prompt", content_blocks(texts)}, {"sessionId", std::string(session_id)}};
}

nlohmann::json build_acp_steer_params(std::string_view session_id,
                                      const std::vector<std::string>& texts) {
  return build_prompt_params(session_id, texts);
}

nlohmann::json build_goose_steer_params(std::string_view session_id, std::string_view run_id,
                                        const std::vector<std::string>& texts) {
  auto params = build_prompt_params(session_id, texts);
  // The run-bound form differs from the plain prompt parameters only by this member.
  params["expectedRunId"] = std::string(run_id);
  return params;
}

}  // namespace tavrel::acp
