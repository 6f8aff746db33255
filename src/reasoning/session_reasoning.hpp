// The reasoning control of one agent session: where the agent exposes its reasoning effort, which
// effort to return to after a task-specific override, and bringing the session to the effort the
// policy asks for.
//
// Agents expose the effort either as a configuration option of category "thought_level" (a
// selector whose choices are effort names) or, for the Codex adapter, as one model id per effort
// ("base[effort]") under "models"."availableModels". The stored session configuration is the
// agent's "session/new" result, refreshed member by member ("configOptions", "models",
// "modes") by later answers and updates; it only ever grows by merges.
//
// A `SessionReasoning` lives with its session in the pool and is used by one task at a time
// together with its agent client; no locks. Every failure is an `AcpError` value: the agent
// error code -32602 with a reason a person can act on ("reasoning_effort_unavailable: ..."), or
// the agent's own code for a rejected change. Nothing here retries.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/error.hpp"
#include "acp/session.hpp"
#include "base/expected.hpp"
#include "config/reasoning_policy.hpp"
#include "core/agent_reasoning.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::acp {
class AcpClient;
}

namespace tavrel::reasoning {

// The reported name of the adapter that publishes one model id per effort.
inline constexpr std::string_view kCodexAdapterName = "@agentclientprotocol/codex-acp";
// The config id of the model-id form's control.
inline constexpr std::string_view kLegacyEffortConfigId = "reasoning_effort";
// Longest effort name in the model-id form, in characters.
inline constexpr std::size_t kMaxLegacyEffortChars = 128;
// How long a change of effort may take.
inline constexpr auto kApplyTimeout = std::chrono::seconds(5);
// The agent error code of the reasoning errors.
inline constexpr std::int64_t kInvalidParamsCode = -32602;

// The reasoning control found in a session configuration.
struct EffortOption {
  std::string id;                   // the config id to send
  std::vector<std::string> values;  // allowed efforts, in the agent's order
  // (effort, model id) pairs of the model-id form; empty otherwise.
  std::vector<std::pair<std::string, std::string>> models;
  std::optional<std::string> current_value;  // only when one of `values`
  std::optional<std::string> default_value;  // only when one of `values`

  friend bool operator==(const EffortOption&, const EffortOption&) = default;
};

// The reasons of the -32602 errors.
namespace reason {
inline constexpr std::string_view kAmbiguous =
    "The adapter advertises ambiguous reasoning controls. Update the adapter before setting task "
    "effort";
inline constexpr std::string_view kNoOptionId = "The adapter's reasoning control has no option id";
inline constexpr std::string_view kNotSelectable =
    "The adapter's reasoning control is not a selectable option";
inline constexpr std::string_view kInvalidChoices =
    "The adapter's reasoning control has invalid choices";
inline constexpr std::string_view kNoPerTaskEffort =
    "This model/runtime does not advertise per-task reasoning effort";
inline constexpr std::string_view kNoDefault =
    "The adapter did not expose an effort default to restore after a task override";
inline constexpr std::string_view kNotConfirmed =
    "The adapter did not confirm the requested reasoning effort";
}  // namespace reason

// The agent error (-32602) "reasoning_effort_unavailable: {reason}. Correct reasoning effort in
// the agent settings and send your message again".
acp::AcpError effort_unavailable(std::string_view why);
// The reason for a wanted effort the control does not offer.
std::string unavailable_effort_reason(std::string_view effort,
                                      const std::vector<std::string>& available);

// An option's config id from its "id" and "configId" texts (equal when both are given); none
// when neither is usable or the id is blank. Returned untrimmed.
std::optional<std::string> option_id(const nlohmann::json& option);
// The agent's current model: the first "model" selector's "currentValue", else
// "models"."currentModelId".
std::optional<std::string> current_model(const nlohmann::json& configuration);
// The base and effort of a model id of the form "base[effort]".
std::optional<std::pair<std::string, std::string>> legacy_parts(std::string_view model_id);
// The control of the model-id form, when the current model has effort variants.
std::optional<EffortOption> legacy_effort_option(const nlohmann::json& configuration);
// A set-model switch to the variant of `base_model` with the session's current effort.
std::optional<acp::ModelSwitchMethod> legacy_current_model_switch(
    const nlohmann::json& configuration, std::string_view base_model);
// Whether the session can be moved to the model, directly or through its effort variant.
bool offers_model(const nlohmann::json& configuration, std::string_view model_id);
// The model to record as the agent's default (the Codex adapter's base model without effort).
std::optional<std::string> discovery_default_model(const nlohmann::json& configuration,
                                                   std::string_view agent_name);
// Replaces the stored "configOptions", "models" and "modes" with the response's, for each the
// response has (null included). A null stored configuration becomes an object first; a stored
// configuration that is neither an object nor null cannot take members and is left as it is.
void merge_configuration(nlohmann::json& stored, const nlohmann::json& response);

// Time limits of `apply`; tests shorten them.
struct ApplyOptions {
  std::chrono::nanoseconds request_timeout = kApplyTimeout;
};

class SessionReasoning {
 public:
  // The state of a newly opened session; fails with a discovery error.
  static expected<SessionReasoning, acp::AcpError> new_for_agent(nlohmann::json configuration,
                                                                 std::string_view agent_name);

  // The model the control was discovered for: the current model, or for the Codex adapter the
  // base of its current model id, so effort variants of one model share an identity.
  std::optional<std::string> model_identity() const;
  // The session's reasoning control, none when it has none, or a discovery error.
  expected<std::optional<EffortOption>, acp::AcpError> option() const;
  // Merges an answer or update; when the model changed, rediscovers the control and picks the
  // effort to restore. A failed discovery keeps the merge and the old identity.
  expected<void, acp::AcpError> refresh(const nlohmann::json& response);
  // Brings session `session_id` to the effort the policy names for the task (or its default, or
  // the effort to restore), sending at most one request, and confirms it. Records
  // "reasoning_effort_applied" on the client's observer when it changed the effort.
  runtime::awaitable<expected<void, acp::AcpError>> apply(acp::AcpClient& client,
                                                          std::string session_id,
                                                          ReasoningPolicy policy,
                                                          core::ReasoningTaskType task,
                                                          ApplyOptions options = {});

  std::optional<std::string> restore_effort;
  std::optional<std::string> identity;
  nlohmann::json configuration = nlohmann::json::object();
  bool override_active = false;
  bool codex_adapter = false;
};

}  // namespace tavrel::reasoning
