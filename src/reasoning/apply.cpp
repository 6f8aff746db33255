// Applying the reasoning policy to a session: choose the wanted effort, change it with one
// request when the session is not at it yet, and confirm the change from the agent's answer.
#include <algorithm>

#include "acp/client.hpp"
#include "reasoning/session_reasoning.hpp"
#include "reasoning/task_class.hpp"
#include "runtime/time.hpp"

namespace tavrel::reasoning {

namespace {

using nlohmann::json;

bool contains_value(const std::vector<std::string>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The model id of the model-id form's variant for the effort, if the control has one.
std::optional<std::string> variant_for(const EffortOption& control, std::string_view effort) {
  for (const auto& [value, model_id] : control.models) {
    if (value == effort) return model_id;
  }
  return std::nullopt;
}

// Only agent errors are reworded, keeping their code; every other error kind is returned
// unchanged.
acp::AcpError rejected(acp::AcpError error, std::string_view effort) {
  if (const auto* agent = error.get_if<acp::AcpError::AgentError>()) {
    return acp::AcpError(acp::AcpError::AgentError{
        agent->code, "reasoning_effort_rejected: Could not apply reasoning effort '" +
                         std::string(effort) +
                         "'. Choose a supported effort in the agent settings and send your "
                         "message again"});
  }
  return error;
}

}  // namespace

runtime::awaitable<expected<void, acp::AcpError>> SessionReasoning::apply(
    acp::AcpClient& client, std::string session_id, ReasoningPolicy policy,
    core::ReasoningTaskType task, ApplyOptions options) {
  // A session configuration the client reported is taken exactly once, because the exchange clears
  // it. It is applied only if it belongs to this session; one for another session is dropped.
  if (auto reported = std::exchange(client.session_config, std::nullopt);
      reported && reported->first == session_id) {
    auto refreshed = refresh(reported->second);
    if (!refreshed) co_return refreshed;
  }
  const std::optional<std::string> task_effort = task_override(policy, task);
  auto discovered = option();
  if (!discovered) co_return unexpected(std::move(discovered).error());
  // With no effort control there is nothing to change, unless the task asks for its own effort,
  // which then fails.
  if (!*discovered) {
    if (task_effort) co_return unexpected(effort_unavailable(reason::kNoPerTaskEffort));
    co_return expected<void, acp::AcpError>{};
  }
  const EffortOption control = std::move(**discovered);
  // Precedence: the task's override first, then the policy default, then the effort to restore.
  const std::optional<std::string> wanted = task_effort             ? task_effort
                                            : policy.default_effort ? policy.default_effort
                                                                    : restore_effort;
  if (!wanted) {
    // An override is still in place with no effort to go back to, so this fails rather than leave
    // the override standing.
    if (override_active) co_return unexpected(effort_unavailable(reason::kNoDefault));
    co_return expected<void, acp::AcpError>{};
  }
  if (!contains_value(control.values, *wanted)) {
    co_return unexpected(effort_unavailable(unavailable_effort_reason(*wanted, control.values)));
  }
  // A task effort is refused when neither a default nor a restore effort exists to return to
  // afterwards. This check follows the support check, so an unsupported effort is reported first.
  if (task_effort && !policy.default_effort && !restore_effort) {
    co_return unexpected(effort_unavailable(reason::kNoDefault));
  }
  // Already at the wanted value: no request is sent, and only the override flag is updated.
  if (control.current_value == wanted) {
    override_active = task_effort.has_value();
    co_return expected<void, acp::AcpError>{};
  }

  // When the control maps effort values to model ids, the model is switched; otherwise the config
  // option is set.
  const std::optional<std::string> variant = variant_for(control, *wanted);
  auto change = variant ? client.session_set_model(session_id, *variant)
                        : client.session_set_config_option(session_id, control.id, *wanted);
  // A request that outlives `request_timeout` becomes a Timeout error.
  auto answered = co_await runtime::with_timeout(options.request_timeout, std::move(change));
  if (!answered) {
    co_return unexpected(acp::AcpError(acp::AcpError::Timeout{options.request_timeout}));
  }
  if (!*answered) co_return unexpected(rejected(std::move(*answered).error(), *wanted));
  json response = std::move(**answered);
  if (!response.is_object()) response = json::object();
  // A model switch whose answer lacks a models block gets one built from the stored configuration,
  // with `currentModelId` set to the new model, so `refresh` records the switch.
  if (variant && !response.contains("models")) {
    json models = configuration.is_object() && configuration.contains("models")
                      ? configuration["models"]
                      : json(nullptr);
    if (!models.is_object()) models = json::object();
    models["currentModelId"] = *variant;
    response["models"] = std::move(models);
  }
  auto refreshed = refresh(response);
  if (!refreshed) co_return refreshed;
  auto rediscovered = option();
  if (!rediscovered) co_return unexpected(std::move(rediscovered).error());

  // A config-option change answered without configOptions cannot be checked, so it is taken as
  // confirmed; otherwise the rediscovered control must report the wanted value.
  const bool blind_confirmation = !variant && !response.contains("configOptions");
  const bool confirmed =
      blind_confirmation || (*rediscovered && (*rediscovered)->current_value == wanted);
  if (!confirmed) co_return unexpected(effort_unavailable(reason::kNotConfirmed));
  // After a blind confirmation, the stored configuration is patched so the matching option shows
  // the wanted value as current, keeping later discovery in step with the request.
  if (blind_confirmation && configuration.is_object()) {
    if (auto stored = configuration.find("configOptions");
        stored != configuration.end() && stored->is_array()) {
      for (auto& entry : *stored) {
        if (entry.is_object() && option_id(entry) == control.id) entry["currentValue"] = *wanted;
      }
    }
  }
  client.observe("reasoning_effort_applied",
                 json{{"configId", control.id},
                      {"taskType", core::agent_reasoning::task_type_name(task)},
                      {"value", *wanted}});
  // Records whether the session now sits at a task override; a later call that wants no effort
  // fails while this is set.
  override_active = task_effort.has_value();
  co_return expected<void, acp::AcpError>{};
}

}  // namespace tavrel::reasoning
