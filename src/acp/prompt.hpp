// The values of a prompt turn on the wire: the prompt's content blocks, the "session/prompt"
// parameters, the stop reason of the agent's answer, and the parameters of the two steering
// forms. Pure functions over values; they never log or throw.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/error.hpp"
#include "base/expected.hpp"

namespace tavrel::acp {

// Why the agent ended a prompt turn.
enum class StopReason { EndTurn, Cancelled, MaxTokens, MaxTurnRequests, Refusal };

// The wire text: "end_turn", "cancelled", "max_tokens", "max_turn_requests", "refusal".
std::string_view stop_reason_wire_text(StopReason reason);
// The diagnostic name: "EndTurn", "Cancelled", ...
std::string_view stop_reason_name(StopReason reason);
// The stop reason of a wire text, compared after ASCII lower-casing; none for any other text.
std::optional<StopReason> stop_reason_from_str(std::string_view text);

// The stop reason of a "session/prompt" result: the protocol error "session/prompt response
// missing stopReason" when "stopReason" is not a text, "unknown stopReason: \"...\"" when it
// names none.
expected<StopReason, AcpError> parse_stop_reason(const nlohmann::json& result);

// One {"text": text, "type": "text"} block per text, in order.
nlohmann::json content_blocks(const std::vector<std::string>& texts);
// {"prompt": [content blocks], "sessionId": session id}
nlohmann::json build_prompt_params(std::string_view session_id,
                                   const std::vector<std::string>& texts);

// The wire form of one steer: Goose's run-bound request, or the ACP steering extension.
enum class SteerTransport { Goose, Acp };

// The methods of the two steering forms.
inline constexpr std::string_view kAcpSteerMethod = "_session/steering";
inline constexpr std::string_view kGooseSteerMethod = "_goose/unstable/session/steer";

// {"prompt": [content blocks], "sessionId": session id}
nlohmann::json build_acp_steer_params(std::string_view session_id,
                                      const std::vector<std::string>& texts);
// {"expectedRunId": run id, "prompt": [content blocks], "sessionId": session id}
nlohmann::json build_goose_steer_params(std::string_view session_id, std::string_view run_id,
                                        const std::vector<std::string>& texts);

}  // namespace tavrel::acp
