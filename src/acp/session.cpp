/*
 * Builds the JSON parameters of the session requests and reads an agent's session results to find
 * which models it offers. build_session_new_params puts the servers, system prompt, title, grant
 * and conversation into "cwd", "mcpServers" and an optional "_meta". It fails when the grant or
 * the conversation holds text that is not valid UTF-8. The readers take the model selectors from
 * "configOptions" and the legacy state from "models". selector_offers and legacy_state_offers
 * answer for one model id, and model_in_catalog and resolve_model_switch_method combine them,
 * trying selectors before the legacy list.
 */
#include "acp/session.hpp"

#include <algorithm>

#include "base/json_member.hpp"
#include "base/utf8.hpp"
#include "computer_link.hpp"

namespace tavrel::acp {

namespace {

using nlohmann::json;

// Whether every text in the value (keys included) is UTF-8, so that it can be written as JSON.
// The values checked here are a few levels deep.
bool writable(const json& value) {
  // Recurses into arrays and objects, where numbers, booleans and null pass. One invalid key or
  // string at any depth rejects the whole value.
  switch (value.type()) {
    case json::value_t::string:
      return base::is_valid_utf8(value.get_ref<const std::string&>());
    case json::value_t::array:
      return std::all_of(value.begin(), value.end(), [](const json& v) { return writable(v); });
    case json::value_t::object:
      for (const auto& [key, member] : value.items()) {
        if (!base::is_valid_utf8(key) || !writable(member)) return false;
      }
      return true;
    default:
      return true;
  }
}

// A null pointer or a non-string member never matches, and the comparison is exact.
bool is_text(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The choices of a selector: its "options" entries, a group (an entry with an "options" array)
// standing for its own entries.
bool selector_offers(const json& selector, std::string_view model_id) {
  // Only one level of grouping is searched: an entry with an "options" array is matched by its own
  // entries' "value" and never by its own "value". Other entries are matched directly. For
  // example, [{"options":[{"value":"m1"}]}, {"value":"m2"}] offers both "m1" and "m2".
  const json* options = base::json_member(selector, "options");
  if (options == nullptr || !options->is_array()) return false;
  auto matches = [&](const json& choice) {
    return is_text(base::json_member(choice, "value"), model_id);
  };
  for (const auto& entry : *options) {
    const json* group = base::json_member(entry, "options");
    if (group != nullptr && group->is_array()) {
      if (std::any_of(group->begin(), group->end(), matches)) return true;
    } else if (matches(entry)) {
      return true;
    }
  }
  return false;
}

bool legacy_state_offers(const json& models, std::string_view model_id) {
  const json* available = base::json_member(models, "availableModels");
  if (available == nullptr || !available->is_array()) return false;
  return std::any_of(available->begin(), available->end(), [&](const json& entry) {
    return is_text(base::json_member(entry, "modelId"), model_id);
  });
}

}  // namespace

expected<json, AcpError> build_session_new_params(std::string_view cwd,
                                                  const std::vector<McpServer>& servers,
                                                  const SessionNewOptions& options) {
  json params = json::object();
  params["cwd"] = std::string(cwd);
  params["mcpServers"] = json::array();
  // Set when any listed server is the computer-link server, so its tool is allowed once, whatever
  // the number of such servers.
  bool computer_link = false;
  for (const auto& server : servers) {
    params["mcpServers"].push_back(server.to_json());
    computer_link = computer_link || computer_link::is_computer_server(server);
  }
  json meta = json::object();
  if (computer_link) {
    meta["claudeCode"]["options"]["allowedTools"] = json::array({std::string(kComputerLinkTool)});
  }
  if (const auto* top = std::get_if<SystemPromptTopLevel>(&options.system_prompt)) {
    params["systemPrompt"] = top->text;
  } else if (const auto* append = std::get_if<SystemPromptAppend>(&options.system_prompt)) {
    meta["systemPrompt"] = {{"append", append->text}};
  }
  if (options.session_title) meta["sessionTitle"] = *options.session_title;
  if (options.orv_grant != nullptr) {
    json grant = keelbrook::write_orv_grant(*options.orv_grant);
    // Checked before merging, so an unwritable grant fails the whole call and no parameters are
    // returned.
    if (!writable(grant))
      return unexpected(AcpError::protocol("could not encode trusted Orv grant"));
    meta["tavrel"]["orv"] = std::move(grant);
  }
  if (options.conversation != nullptr) {
    json conversation = options.conversation->to_json();
    if (!writable(conversation)) {
      return unexpected(AcpError::protocol("could not encode the conversation"));
    }
    meta["tavrel"]["conversation"] = std::move(conversation);
  }
  // An empty meta is left out, so "_meta" appears only when one of its members was set.
  if (!meta.empty()) params["_meta"] = std::move(meta);
  return params;
}

expected<SessionNewResponse, AcpError> read_session_new_result(json result) {
  const json* id = base::json_member(result, "sessionId");
  if (id == nullptr || !id->is_string()) {
    return unexpected(AcpError::protocol("session/new response missing sessionId"));
  }
  // The id is copied out before the whole result moves into the response, so callers keep
  // "configOptions", "models" and "modes".
  std::string session_id = id->get<std::string>();
  return SessionNewResponse{std::move(session_id), std::move(result)};
}

json build_set_model_params(std::string_view session_id, std::string_view model_id) {
  return {{"modelId", std::string(model_id)}, {"sessionId", std::string(session_id)}};
}

json build_set_config_option_params(std::string_view session_id, std::string_view config_id,
                                    std::string_view value) {
  return {{"configId", std::string(config_id)},
          {"sessionId", std::string(session_id)},
          {"value", std::string(value)}};
}

std::vector<json> extract_model_config_options(const json& result) {
  std::vector<json> selectors;
  const json* options = base::json_member(result, "configOptions");
  if (options == nullptr || !options->is_array()) return selectors;
  for (const auto& option : *options) {
    if (is_text(base::json_member(option, "category"), "model")) selectors.push_back(option);
  }
  return selectors;
}

std::optional<json> extract_model_state(const json& result) {
  const json* models = base::json_member(result, "models");
  if (models == nullptr) return std::nullopt;
  return *models;
}

bool model_in_catalog(const std::vector<json>& options, const std::optional<json>& model_state,
                      std::string_view model_id) {
  if (std::any_of(options.begin(), options.end(),
                  [&](const json& option) { return selector_offers(option, model_id); })) {
    return true;
  }
  // The legacy state is read only when it is present and no option of any category offers the
  // model.
  return model_state && legacy_state_offers(*model_state, model_id);
}

std::optional<ModelSwitchMethod> resolve_model_switch_method(const json& value,
                                                             std::string_view model_id) {
  // A selector whose "configId" (or "id" when "configId" is absent) is not a string is skipped,
  // even when it offers the model.
  for (const auto& selector : extract_model_config_options(value)) {
    const json* config_id = base::json_member(selector, "configId");
    if (config_id == nullptr) config_id = base::json_member(selector, "id");
    if (config_id == nullptr || !config_id->is_string()) continue;
    if (selector_offers(selector, model_id)) {
      return SetConfigOptionSwitch{config_id->get<std::string>(), std::string(model_id)};
    }
  }
  const json* models = base::json_member(value, "models");
  if (models != nullptr && legacy_state_offers(*models, model_id)) {
    return SetModelSwitch{std::string(model_id)};
  }
  return std::nullopt;
}

}  // namespace tavrel::acp
