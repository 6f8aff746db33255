// The model and the permission mode of a newly opened agent session: moving the session to the
// agent's configured model, deciding whether a configured model the session does not offer is
// an error, and setting the configured permission mode.
//
// Both requests go through the agent client under limits of their own (5 seconds each, far
// below the client's own request limit), one after the other, from the task that owns the
// agent. The session response (the "session/new" result) is read, and the model step updates it
// with the agent's answer so that later steps see the session's real configuration. The checks
// are pure functions over JSON values. Failures are `AcpError` values; nothing throws, and no
// secret is logged (model ids, mode names and session ids only).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "acp/client.hpp"
#include "acp/error.hpp"
#include "acp/session.hpp"
#include "base/expected.hpp"
#include "config/options.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::pool {

inline constexpr std::string_view kModelLogTarget = "pool::model";
inline constexpr std::string_view kPermissionLogTarget = "pool::permission";
// How long the model change and the permission-mode change may each take.
inline constexpr auto kModelSwitchTimeout = std::chrono::seconds(5);
inline constexpr auto kPermissionModeTimeout = std::chrono::seconds(5);
// The agent error code of a configured model the agent's catalog lacks.
inline constexpr std::int64_t kUnofferedModelCode = -32602;

// The limits of the two requests; tests shorten them.
struct SessionSetupLimits {
  std::chrono::nanoseconds model_switch = kModelSwitchTimeout;
  std::chrono::nanoseconds permission_mode = kPermissionModeTimeout;
};

// What the agent record says about the model a new session should run.
struct ModelChoice {
  std::string model;       // the configured model id
  std::string agent_name;  // the agent's reported name, lower-cased
  bool switched = false;   // the model came from an explicit switch at run time
  bool inherited = false;  // the model is the person's global default
};

// The label of a switch in log lines: "set_model", or "configOption (configId={})".
std::string switch_label(const acp::ModelSwitchMethod& method);

// The errors that end a session's set-up whatever the step: Io, AgentExited, Timeout,
// WriteTimeout and Protocol.
bool is_fatal_setup_error(const acp::AcpError& error);

// Sends the switch under `limit` and returns the agent's answer. On failure logs and maps the
// error as the model step requires: an expired limit is `Timeout` of the limit, an agent error
// keeps its code with the message "Could not select the configured model '{}': {}".
runtime::awaitable<expected<nlohmann::json, acp::AcpError>> apply_model_switch(
    acp::AcpClient& client, std::string session_id, std::string model,
    acp::ModelSwitchMethod method, std::chrono::nanoseconds limit = kModelSwitchTimeout);

// Whether a model the session does not offer fails the session: only when it was neither
// switched at run time nor inherited, is still not offered, and the agent publishes a catalog
// (some "configOptions" entry with non-empty "options", or non-empty legacy "availableModels").
expected<void, acp::AcpError> unoffered_model_error(const nlohmann::json& response,
                                                    const ModelChoice& choice);

// The whole model step: resolves the switch (for the Codex adapter also the variant that
// carries the session's current effort), applies it and merges the answer into `response`, or
// handles a model the session does not offer. True when a model was applied.
runtime::awaitable<expected<bool, acp::AcpError>> apply_configured_model(
    acp::AcpClient& client, std::string session_id, nlohmann::json& response, ModelChoice choice,
    std::chrono::nanoseconds limit = kModelSwitchTimeout);

// Whether "modes"."availableModes" lists an entry whose "id" is exactly `wire_name`.
bool agent_supports_mode(const nlohmann::json& response, std::string_view wire_name);

// Sets the permission mode (config id "mode") under `limit`, unless it is the default mode or
// the session does not list it. Only the fatal errors and an expired limit fail; any other
// failure is logged and dropped (the agent's permission requests are then answered one by one).
runtime::awaitable<expected<void, acp::AcpError>> apply_permission_mode(
    acp::AcpClient& client, std::string session_id, const nlohmann::json& response,
    config::PermissionMode mode, std::chrono::nanoseconds limit = kPermissionModeTimeout);

}  // namespace tavrel::pool
