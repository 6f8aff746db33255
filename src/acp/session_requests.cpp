// The session requests of an agent client: "session/new", "session/set_model" and
// "session/set_config_option", sent through the request layer.
#include "acp/client.hpp"
#include "acp/session.hpp"
#include "base/log.hpp"

namespace tavrel::acp {

// The optional grant and conversation live in this coroutine's frame, so the borrowed pointers in
// options stay valid while the parameters are built. An encoding failure returns before anything
// is sent. A reply without a session id fails only after the request went out.
runtime::awaitable<expected<SessionNewResponse, AcpError>> AcpClient::session_new_in_conversation(
    std::string cwd, std::vector<McpServer> servers, SystemPrompt system_prompt,
    std::optional<std::string> session_title, std::optional<keelbrook::OrvGrant> orv_grant,
    std::optional<keelbrook::conversation::ConversationMeta> conversation) {
  SessionNewOptions options;
  options.system_prompt = std::move(system_prompt);
  options.session_title = std::move(session_title);
  options.orv_grant = orv_grant ? &*orv_grant : nullptr;
  options.conversation = conversation ? &*conversation : nullptr;
  auto params = build_session_new_params(cwd, servers, options);
  if (!params) co_return unexpected(std::move(params).error());
  // The parameters move into the request, which the request layer wipes once it is written.
  auto result = co_await send_request("session/new", std::move(*params));
  if (!result) co_return unexpected(std::move(result).error());
  auto session = read_session_new_result(std::move(*result));
  if (!session) co_return unexpected(std::move(session).error());
  LOG_INFO(kSessionLogTarget, "session created: " + session->session_id);
  co_return std::move(*session);
}

// Both setting requests send their parameters and hand back the agent's raw result unread. Errors
// from the request layer pass through unchanged.
runtime::awaitable<expected<nlohmann::json, AcpError>> AcpClient::session_set_model(
    std::string session_id, std::string model_id) {
  co_return co_await send_request("session/set_model",
                                  build_set_model_params(session_id, model_id));
}

runtime::awaitable<expected<nlohmann::json, AcpError>> AcpClient::session_set_config_option(
    std::string session_id, std::string config_id, std::string value) {
  co_return co_await send_request("session/set_config_option",
                                  build_set_config_option_params(session_id, config_id, value));
}

}  // namespace tavrel::acp
