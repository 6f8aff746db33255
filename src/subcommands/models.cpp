// `models`: the models an adapter offers, optionally after switching its session to one.
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "acp/session.hpp"
#include "base/json_member.hpp"
#include "base/utf8.hpp"
#include "config/agent_command.hpp"
#include "reasoning/session_reasoning.hpp"
#include "runtime/time.hpp"
#include "subcommands/interrupt.hpp"
#include "subcommands/output.hpp"
#include "subcommands/subcommands.hpp"

namespace tavrel {

namespace {

using nlohmann::json;
namespace output = subcommand_output;

// The reasons of the discovery's -32602 errors.
constexpr std::string_view kModelUnavailable = "The selected model is unavailable in this runtime";
// `kModelUnavailable` is used when no switch method exists for the model. `kModelNotConfirmed` is
// used when the switch's answer reports configuration options with another current model.
constexpr std::string_view kModelNotConfirmed = "The adapter did not confirm the selected model";

// Falls back when the member is missing or is not text. For example, {"name": 3} with fallback
// "unknown" gives "unknown".
std::string text_or(const json& value, std::string_view name, std::string_view fallback) {
  const std::string* text = base::json_text_member(value, name);
  return text != nullptr ? *text : std::string(fallback);
}

// The object the handshake describes the agent with: `first` when the answer has that member,
// else `second`.
const json* agent_description(const json& initialize, std::string_view first,
                              std::string_view second) {
  // Prefers `first` whenever that member exists, whatever its type; `second` is consulted only
  // when it is absent.
  if (const json* found = base::json_member(initialize, first)) return found;
  return base::json_member(initialize, second);
}

// The name the model choices are made for (agentInfo first).
std::string agent_name(const json& initialize) {
  // Checks agentInfo first, whereas `models_text` and `models_json` check serverInfo first. An
  // answer carrying both can therefore name different agents in the two places.
  const json* info = agent_description(initialize, "agentInfo", "serverInfo");
  const std::string* name = info != nullptr ? base::json_text_member(*info, "name") : nullptr;
  return name != nullptr ? *name : std::string();
}

// The session's model state, when it is an object.
const json* model_state(const json& session) {
  const json* models = base::json_member(session, "models");
  return models != nullptr && models->is_object() ? models : nullptr;
}

// The working directory sessions open in: the current directory, "/" when it cannot be read.
std::string working_directory() {
  // The error_code overload keeps an unreadable current directory, for example a deleted one, from
  // throwing.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return "/";
  // The path's bytes may not be valid UTF-8, and the path is sent to the adapter inside JSON.
  return base::sanitize_utf8(cwd.string());
}

}  // namespace

// Runs three steps on one client: the handshake, a new session, then an optional switch. Any
// adapter error ends the discovery with that error, and the partly filled result is dropped.
runtime::awaitable<expected<ModelDiscovery, acp::AcpError>> discover_models(
    acp::AcpClient& client, std::string cwd, std::optional<std::string> model) {
  ModelDiscovery discovery;
  auto initialized = co_await client.initialize();
  if (!initialized) co_return unexpected(std::move(initialized).error());
  discovery.initialize = std::move(*initialized);

  auto opened = co_await client.session_new_in_conversation(
      std::move(cwd), {}, std::monostate{}, std::nullopt, std::nullopt, std::nullopt);
  if (!opened) co_return unexpected(std::move(opened).error());
  discovery.session = std::move(opened->result);
  // Taken from the session's first answer, so it shows the agent's default even if a switch
  // follows.
  discovery.agent_default_model =
      reasoning::discovery_default_model(discovery.session, agent_name(discovery.initialize));
  if (!model) co_return discovery;

  // A model the agent does not offer is not an error. It is recorded, nothing is switched, and the
  // discovery still succeeds.
  if (!reasoning::offers_model(discovery.session, *model)) {
    discovery.selected_model_unavailable = std::move(model);
    co_return discovery;
  }
  // Tries the stable config-option switch first and the legacy current-model switch second. With
  // neither available, the discovery fails with `kModelUnavailable`.
  auto method = acp::resolve_model_switch_method(discovery.session, *model);
  if (!method) method = reasoning::legacy_current_model_switch(discovery.session, *model);
  if (!method) co_return unexpected(reasoning::effort_unavailable(kModelUnavailable));

  // Starts from a successful empty value, so either branch can simply assign its answer.
  expected<json, acp::AcpError> answer = json();
  if (const auto* option = std::get_if<acp::SetConfigOptionSwitch>(&*method)) {
    answer = co_await client.session_set_config_option(opened->session_id, option->config_id,
                                                       option->value);
  } else {
    answer = co_await client.session_set_model(opened->session_id,
                                               std::get<acp::SetModelSwitch>(*method).model_id);
  }
  if (!answer) co_return unexpected(std::move(answer).error());
  // Merged into the session first, so `current_model` below reads the state after the switch.
  reasoning::merge_configuration(discovery.session, *answer);
  // Confirmation is checked only when the answer carries configOptions. For example, a request for
  // "m2" whose merged options still show "m1" fails with `kModelNotConfirmed`.
  if (base::json_member(*answer, "configOptions") != nullptr &&
      reasoning::current_model(discovery.session) != *model) {
    co_return unexpected(reasoning::effort_unavailable(kModelNotConfirmed));
  }
  // When the answer has no model state of its own, the session's existing model object is marked
  // with the requested model, so that printed state matches the switch. A session without such an
  // object is left as it is.
  if (base::json_member(*answer, "models") == nullptr) {
    if (auto models = discovery.session.find("models");
        models != discovery.session.end() && models->is_object()) {
      (*models)["currentModelId"] = *model;
    }
  }
  co_return discovery;
}

// Builds three parts: the agent line, then the configOptions selectors, then the
// SessionModelState. The last line appears only when both of the model parts are absent.
std::string models_text(const ModelDiscovery& discovery) {
  const json* info = agent_description(discovery.initialize, "serverInfo", "agentInfo");
  const json none;
  const json& agent = info != nullptr ? *info : none;
  std::string text = "Agent: " + text_or(agent, "name", "unknown") + " v" +
                     text_or(agent, "version", "unknown") + "\n\n";

  const auto selectors = acp::extract_model_config_options(discovery.session);
  if (!selectors.empty()) {
    text += "Models (stable configOptions):\n";
    for (const auto& option : selectors) {
      const std::string id = text_or(option, "configId", "?");
      // A selector without a displayName is shown by its configId. A missing configId shows "?".
      text += "  " + text_or(option, "displayName", id) + " (configId: " + id + ")\n";
      const json* values = base::json_member(option, "options");
      // A selector with no "options" array prints only its own line.
      if (values == nullptr || !values->is_array()) continue;
      for (const auto& value : *values) {
        const std::string shown = text_or(value, "value", "?");
        text += "    - " + text_or(value, "displayName", shown) + " (value: " + shown + ")\n";
      }
    }
  }

  const json* models = model_state(discovery.session);
  if (models != nullptr) {
    text += "Models (unstable SessionModelState):\n";
    text += "  Current: " + text_or(*models, "currentModelId", "(none)") + "\n";
    const json* available = base::json_member(*models, "availableModels");
    if (available != nullptr && available->is_array()) {
      text += "  Available:\n";
      for (const auto& entry : *available) {
        const std::string id = text_or(entry, "modelId", "?");
        text += "    - " + text_or(entry, "name", id) + " (id: " + id + ")";
        const std::string* description = base::json_text_member(entry, "description");
        // The dash and description are added only for a non-empty text description.
        if (description != nullptr && !description->empty()) text += " \u2014 " + *description;
        text += "\n";
      }
    }
  }
  if (selectors.empty() && models == nullptr) {
    text += "No model information available from this agent.\n";
  }
  return text;
}

// When the session's "configOptions" is missing or not an array, "stable" holds an empty array.
// When the model state is missing, "unstable" is null.
json models_json(const ModelDiscovery& discovery) {
  const json* info = agent_description(discovery.initialize, "serverInfo", "agentInfo");
  const json none;
  const json& agent = info != nullptr ? *info : none;
  const json* options = base::json_member(discovery.session, "configOptions");
  const json* models = model_state(discovery.session);
  // Dereferences `models`, so it is called only in the branch where `models` is not null. A
  // missing member becomes JSON null.
  auto copied = [models](std::string_view name) {
    const json* value = base::json_member(*models, name);
    return value != nullptr ? *value : json();
  };
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? json(*text) : json();
  };
  return json{
      {"agent",
       {{"name", text_or(agent, "name", "unknown")},
        {"version", text_or(agent, "version", "unknown")}}},
      {"agentDefaultModel", optional_text(discovery.agent_default_model)},
      {"selectedModelUnavailable", optional_text(discovery.selected_model_unavailable)},
      {"stable",
       {{"configOptions", options != nullptr && options->is_array() ? *options : json::array()}}},
      {"unstable", models != nullptr ? json{{"currentModelId", copied("currentModelId")},
                                            {"availableModels", copied("availableModels")}}
                                     : json()},
  };
}

namespace {

runtime::awaitable<int> models_body(config::ModelsArgs args, SubcommandOptions options,
                                    AgentSlot* slot) {
  // The working directory is read before the spawn and sent as the session's directory.
  std::string cwd = working_directory();
  auto agent_args =
      config::normalize_agent_args(args.agent.agent_command, std::move(args.agent.agent_args));
  auto spawned = co_await acp::AcpClient::spawn_with_process_group(
      std::move(args.agent.agent_command), std::move(agent_args), {}, false,
      !args.inherit_process_group, false, options.client);
  if (!spawned) {
    co_return output::error_line(options.err,
                                 "failed to spawn agent: " + spawned.error().to_string());
  }
  acp::AcpClient* client = &slot->emplace(std::move(*spawned));
  auto discovery = discover_models(*client, std::move(cwd), std::move(args.model));
  // The single limit covers the handshake, the new session and any switch together, not each step
  // separately.
  auto discovered = co_await runtime::with_timeout(options.discovery_limit, std::move(discovery));
  if (!discovered) {
    co_await client->shutdown();
    co_return output::error_line(options.err,
                                 "agent timed out (" + limit_text(options.discovery_limit) + ")");
  }
  if (!*discovered) {
    co_await client->shutdown();
    co_return output::error_line(options.err,
                                 "agent communication failed: " + discovered->error().to_string());
  }

  // The answer is written while the adapter is still running, and the adapter is shut down
  // afterwards whatever the write's outcome.
  int status = kSubcommandSuccess;
  if (args.json) {
    auto text = output::pretty_json(models_json(**discovered));
    status = text ? output::finish_with_output(options.out, options.err, *text)
                  : output::fatal(options.err, text.error());
  } else {
    status = output::finish_with_output(options.out, options.err, models_text(**discovered));
  }
  co_await client->shutdown();
  co_return status;
}

}  // namespace

// The body takes the AgentSlot that `run_body_interruptible` supplies, and stores its client
// there.
runtime::awaitable<int> run_models(config::ModelsArgs args, SubcommandOptions options) {
  return run_body_interruptible<config::ModelsArgs>(models_body, std::move(args),
                                                    std::move(options));
}

}  // namespace tavrel
