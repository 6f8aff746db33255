// Sessions on an agent: the "session/new" request with the harness's extensions, the two
// setting requests, and the readers that tell which models an agent offers and how to move a
// session to one of them.
//
// The builders and readers here are pure functions over JSON values. The readers never fail:
// missing or mistyped members give empty lists, none or false. Model ids are compared exactly
// (case-sensitive). The requests themselves are operations of `AcpClient`
// (`session_new_in_conversation`, `session_set_model`, `session_set_config_option`).
//
// "session/new" parameters can carry secrets (the Orv grant's bearer token, the MCP servers'
// environment values); the value built here holds them in the clear and is meant to be written
// once by the request layer, which wipes them afterwards.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/error.hpp"
#include "acp/mcp_server.hpp"
#include "base/expected.hpp"
#include "keelbrook_protocol/conversation.hpp"
#include "keelbrook_protocol/grant.hpp"

namespace tavrel::acp {

inline constexpr std::string_view kSessionLogTarget = "acp::session";
// The one tool the computer-link server grants, as an allowed tool of a session.
inline constexpr std::string_view kComputerLinkTool = "mcp__tavrel-computer__windows_computer";

// How the system prompt reaches the agent when a session opens.
struct SystemPromptTopLevel {
  std::string text;  // sent as "systemPrompt"
};
struct SystemPromptAppend {
  std::string text;  // sent as "_meta"."systemPrompt" {"append": text}
};
using SystemPrompt = std::variant<std::monostate, SystemPromptTopLevel, SystemPromptAppend>;

// What the caller asks for in "session/new" besides the working directory and servers.
struct SessionNewOptions {
  SystemPrompt system_prompt;
  std::optional<std::string> session_title;
  const keelbrook::OrvGrant* orv_grant = nullptr;                           // borrowed for the call
  const keelbrook::conversation::ConversationMeta* conversation = nullptr;  // borrowed
};

// The result of opening a session: its id and the agent's whole result (which may carry
// "configOptions", "models" and "modes").
struct SessionNewResponse {
  std::string session_id;
  nlohmann::json result;
};

// Moving a session to a model: "session/set_config_option" with the selector's config id and the
// model id as value, or "session/set_model" with the model id.
struct SetConfigOptionSwitch {
  std::string config_id;
  std::string value;
  friend bool operator==(const SetConfigOptionSwitch&, const SetConfigOptionSwitch&) = default;
};
struct SetModelSwitch {
  std::string model_id;
  friend bool operator==(const SetModelSwitch&, const SetModelSwitch&) = default;
};
using ModelSwitchMethod = std::variant<SetConfigOptionSwitch, SetModelSwitch>;

// The "session/new" parameters: "cwd", "mcpServers", and "_meta" only when one of its members
// is wanted (the computer link's allowed tool when the exact computer-link server is listed, an
// appended system prompt, the title, the Orv grant, the conversation). Fails with the protocol
// errors "could not encode trusted Orv grant" / "could not encode the conversation" when the
// grant or the conversation holds text that cannot be written as JSON.
expected<nlohmann::json, AcpError> build_session_new_params(std::string_view cwd,
                                                            const std::vector<McpServer>& servers,
                                                            const SessionNewOptions& options);

// The session id of a "session/new" result; the protocol error "session/new response missing
// sessionId" when it is not a text.
expected<SessionNewResponse, AcpError> read_session_new_result(nlohmann::json result);

nlohmann::json build_set_model_params(std::string_view session_id, std::string_view model_id);
nlohmann::json build_set_config_option_params(std::string_view session_id,
                                              std::string_view config_id, std::string_view value);

// Copies of the result's "configOptions" entries whose "category" is exactly "model".
std::vector<nlohmann::json> extract_model_config_options(const nlohmann::json& result);
// A copy of the result's "models" member, whatever its type; none when it is absent.
std::optional<nlohmann::json> extract_model_state(const nlohmann::json& result);
// Whether any of the options (any category) or the legacy model state offers the model.
bool model_in_catalog(const std::vector<nlohmann::json>& options,
                      const std::optional<nlohmann::json>& model_state, std::string_view model_id);
// How to move a session with this stored configuration to the model: the first model selector
// offering it, else the legacy model list; none when neither offers it.
std::optional<ModelSwitchMethod> resolve_model_switch_method(const nlohmann::json& value,
                                                             std::string_view model_id);

}  // namespace tavrel::acp
