/*
 * Moves a newly opened session to its configured model and then sets its permission mode, each
 * with one request under its own limit. apply_configured_model reads the "session/new" response to
 * find how this agent accepts a model change, sends it through apply_model_switch, and merges the
 * answer back into that response so that later readers see the session's real configuration; when
 * no switch is found, unoffered_model_error decides whether the missing model ends the turn.
 * apply_permission_mode reads the same response and skips any mode the session does not list. The
 * model step returns every failure and uses is_fatal_setup_error only to pick the log level, while
 * the permission step returns only fatal failures and expired limits.
 */
#include "pool/session/model.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/debug_text.hpp"
#include "base/json_member.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/time_text.hpp"
#include "reasoning/session_reasoning.hpp"
#include "runtime/time.hpp"

namespace tavrel::pool {

namespace {

using nlohmann::json;

// A missing member, a non-array or an empty array all count as no choices.
bool non_empty_array(const json* value) {
  return value != nullptr && value->is_array() && !value->empty();
}

// Whether the agent publishes any catalog of choices to check a model against.
bool publishes_catalog(const json& response) {
  // One "configOptions" entry with a non-empty "options" array is enough, whatever its id; for
  // example [{"options":[]},{"options":["a"]}] passes at the second entry.
  if (const json* options = base::json_member(response, "configOptions");
      options != nullptr && options->is_array()) {
    for (const json& entry : *options) {
      if (non_empty_array(base::json_member(entry, "options"))) return true;
    }
  }
  // Otherwise the legacy model state must list at least one entry in "availableModels".
  const auto state = acp::extract_model_state(response);
  return state && non_empty_array(base::json_member(*state, "availableModels"));
}

// The request of a switch, without a limit.
runtime::awaitable<expected<json, acp::AcpError>> send_switch(acp::AcpClient& client,
                                                              std::string session_id,
                                                              acp::ModelSwitchMethod method) {
  // The variant picks the request: set_model carries only the model id, and the config-option form
  // carries its config id and value.
  if (const auto* model = std::get_if<acp::SetModelSwitch>(&method)) {
    co_return co_await client.session_set_model(std::move(session_id), model->model_id);
  }
  const auto& option = std::get<acp::SetConfigOptionSwitch>(method);
  co_return co_await client.session_set_config_option(std::move(session_id), option.config_id,
                                                      option.value);
}

}  // namespace

std::string switch_label(const acp::ModelSwitchMethod& method) {
  return std::visit(base::Overloaded{
                        [](const acp::SetModelSwitch&) { return std::string("set_model"); },
                        [](const acp::SetConfigOptionSwitch& option) {
                          // For config id "model" this gives "configOption (configId=model)".
                          return "configOption (configId=" + option.config_id + ")";
                        },
                    },
                    method);
}

bool is_fatal_setup_error(const acp::AcpError& error) {
  // AgentError and every kind not listed here count as non-fatal.
  return error.is<acp::AcpError::Io>() || error.is<acp::AcpError::AgentExited>() ||
         error.is<acp::AcpError::Timeout>() || error.is<acp::AcpError::WriteTimeout>() ||
         error.is<acp::AcpError::Protocol>();
}

runtime::awaitable<expected<json, acp::AcpError>> apply_model_switch(
    acp::AcpClient& client, std::string session_id, std::string model,
    acp::ModelSwitchMethod method, std::chrono::nanoseconds limit) {
  const std::string label = switch_label(method);
  // session_id is copied rather than moved because the success log line below still reads it.
  auto answered =
      co_await runtime::with_timeout(std::chrono::duration_cast<runtime::Clock::duration>(limit),
                                     send_switch(client, session_id, method));
  // An empty outer result means the limit expired before any answer, and it becomes Timeout
  // carrying the configured limit, such as 5 seconds.
  if (!answered) {
    LOG_ERROR(kModelLogTarget, fmt::format("model set via {} timed out ({}) — treating as fatal",
                                           label, base::duration_text(limit)));
    co_return unexpected(acp::AcpError(acp::AcpError::Timeout{limit}));
  }
  if (*answered) {
    LOG_INFO(kModelLogTarget,
             fmt::format("applied model {} via {} on session {}", model, label, session_id));
    co_return std::move(**answered);
  }
  acp::AcpError error = std::move(*answered).error();
  // The agent's refusal keeps its code but gets a new message and no log line: configured "x" with
  // agent message "unknown" gives "Could not select the configured model 'x': unknown".
  if (const auto* agent = error.get_if<acp::AcpError::AgentError>()) {
    co_return unexpected(acp::AcpError(acp::AcpError::AgentError{
        agent->code,
        fmt::format("Could not select the configured model '{}': {}", model, agent->message)}));
  }
  // Other errors are returned unchanged; the fatal check only decides between an error line and a
  // warning.
  if (is_fatal_setup_error(error)) {
    LOG_ERROR(kModelLogTarget, fmt::format("fatal error setting model {} via {}: {}", model, label,
                                           error.to_string()));
  } else {
    LOG_WARN(kModelLogTarget,
             fmt::format("failed to set model {} via {}: {}", model, label, error.to_string()));
  }
  co_return unexpected(std::move(error));
}

expected<void, acp::AcpError> unoffered_model_error(const json& response,
                                                    const ModelChoice& choice) {
  // Checked in order: a model switched at run time or inherited never fails, a model with a
  // resolvable switch passes, and an agent with no catalog cannot be checked, so only an
  // explicitly configured model missing from a published catalog fails.
  if (choice.switched || choice.inherited) return {};
  if (acp::resolve_model_switch_method(response, choice.model)) return {};
  if (!publishes_catalog(response)) return {};
  return unexpected(acp::AcpError(acp::AcpError::AgentError{
      kUnofferedModelCode,
      fmt::format("The configured model '{}' is not available in {}. Choose the correct agent "
                  "runtime and a model it supports in the agent settings",
                  choice.model, choice.agent_name)}));
}

runtime::awaitable<expected<bool, acp::AcpError>> apply_configured_model(
    acp::AcpClient& client, std::string session_id, json& response, ModelChoice choice,
    std::chrono::nanoseconds limit) {
  auto method = acp::resolve_model_switch_method(response, choice.model);
  // Only the Codex adapter falls back to the variant that carries the session's current effort,
  // and only when the standard resolution found nothing.
  if (!method && choice.agent_name == reasoning::kCodexAdapterName) {
    method = reasoning::legacy_current_model_switch(response, choice.model);
  }
  if (!method) {
    LOG_WARN(kModelLogTarget,
             fmt::format("desired model {} not found in agent's available models", choice.model));
    // The observer hears of the unsupported model before deciding whether it is an error.
    client.observe(
        "control_result",
        json{{"type", "switch_model"}, {"status", "unsupported_model"}, {"modelId", choice.model}});
    if (auto refused = unoffered_model_error(response, choice); !refused) {
      co_return unexpected(std::move(refused).error());
    }
    if (choice.inherited && !choice.switched) {
      LOG_WARN(kModelLogTarget,
               fmt::format("the global default model {} is not one {} offers; it runs its own "
                           "default",
                           choice.model, choice.agent_name));
    }
    // False means nothing was sent, so the session runs the agent's own default model.
    co_return false;
  }
  auto answer = co_await apply_model_switch(client, session_id, choice.model, *method, limit);
  if (!answer) co_return unexpected(std::move(answer).error());
  // The agent's answer is folded into the response so that later readers see the configuration
  // after the switch.
  reasoning::merge_configuration(response, *answer);
  // A set_model answer without its own "models" would leave the old "currentModelId", so it is set
  // by hand, but only when the response already has a "models" object.
  if (const auto* model = std::get_if<acp::SetModelSwitch>(&*method)) {
    json* models = base::json_member(response, "models");
    if (!answer->contains("models") && models != nullptr && models->is_object()) {
      (*models)["currentModelId"] = model->model_id;
    }
  }
  co_return true;
}

bool agent_supports_mode(const json& response, std::string_view wire_name) {
  const json* modes = base::json_member(response, "modes");
  const json* available = modes != nullptr ? base::json_member(*modes, "availableModes") : nullptr;
  if (available == nullptr || !available->is_array()) return false;
  for (const json& entry : *available) {
    const json* id = base::json_member(entry, "id");
    // The match is exact and case-sensitive; entries without a string "id" are skipped.
    if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == wire_name) {
      return true;
    }
  }
  return false;
}

runtime::awaitable<expected<void, acp::AcpError>> apply_permission_mode(
    acp::AcpClient& client, std::string session_id, const json& response,
    config::PermissionMode mode, std::chrono::nanoseconds limit) {
  // The default mode sends nothing and succeeds.
  if (mode == config::PermissionMode::Default) co_return expected<void, acp::AcpError>{};
  const std::string wire_name(config::display(mode));
  // A mode the session does not list is skipped silently and counts as success.
  if (!agent_supports_mode(response, wire_name)) co_return expected<void, acp::AcpError>{};
  const std::string quoted = base::debug_quoted(wire_name);
  // The mode is sent as the config option with id "mode".
  auto answered = co_await runtime::with_timeout(
      std::chrono::duration_cast<runtime::Clock::duration>(limit),
      client.session_set_config_option(session_id, "mode", wire_name));
  if (!answered) {
    LOG_ERROR(kPermissionLogTarget,
              fmt::format("permission mode set timed out ({}) — treating as fatal",
                          base::duration_text(limit)));
    co_return unexpected(acp::AcpError(acp::AcpError::Timeout{limit}));
  }
  if (*answered) {
    LOG_INFO(kPermissionLogTarget,
             fmt::format("applied permission mode {} on session {}", quoted, session_id));
    co_return expected<void, acp::AcpError>{};
  }
  acp::AcpError error = std::move(*answered).error();
  // Only the fatal kinds end the set-up; an agent refusal falls through to the warning below.
  if (is_fatal_setup_error(error)) {
    LOG_ERROR(kPermissionLogTarget,
              fmt::format("fatal error setting permission mode {}: {}", quoted, error.to_string()));
    co_return unexpected(std::move(error));
  }
  LOG_WARN(kPermissionLogTarget,
           fmt::format("failed to set permission mode {}: {} — falling back to per-tool rejection",
                       quoted, error.to_string()));
  co_return expected<void, acp::AcpError>{};
}

}  // namespace tavrel::pool
