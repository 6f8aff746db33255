/*
 * Finds where an agent session exposes its reasoning effort in the agent's JSON configuration, and
 * tracks which effort to restore as the model changes. Discovery prefers a "configOptions" entry
 * of category "thought_level". Failing that, it takes an uncategorized option with a known effort
 * id. Only for the Codex adapter, and only when neither exists, it uses the model-id form, where
 * each effort is a "base[effort]" variant listed under "models"."availableModels".
 * SessionReasoning holds the merged configuration, the identity the control was found for and the
 * effort to restore: new_for_agent seeds all three, and refresh merges first and rediscovers only
 * when the identity moved.
 */
#include "reasoning/session_reasoning.hpp"

#include <algorithm>
#include <array>

#include "base/json_member.hpp"
#include "base/utf8.hpp"

namespace tavrel::reasoning {

namespace {

using nlohmann::json;

bool contains(const std::vector<std::string>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Only ASCII letters, digits, '_' and '-' may form an effort name, so "gpt-5[high]" parses but
// "gpt-5[very high]" fails on the space.
bool is_effort_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Matched exactly, with no trimming or case folding, and only for options whose category is absent
// or null.
constexpr std::array<std::string_view, 3> kEffortConfigIds = {"reasoning_effort", "thinking_effort",
                                                              "effort"};
constexpr std::array<std::string_view, 3> kMergedMembers = {"configOptions", "models", "modes"};

// The one reasoning control candidate of the configuration's options.
expected<std::optional<const json*>, acp::AcpError> control_candidate(const json& configuration) {
  // The id pass below runs only when no option is categorized "thought_level", so a categorized
  // control always wins over id matches.
  const json* options = base::json_member(configuration, "configOptions");
  std::vector<const json*> candidates;
  if (options != nullptr && options->is_array()) {
    for (const auto& option : *options) {
      if (const auto* category = base::json_text_member(option, "category");
          category != nullptr && *category == "thought_level") {
        candidates.push_back(&option);
      }
    }
    if (candidates.empty()) {
      for (const auto& option : *options) {
        const json* category = base::json_member(option, "category");
        // Any present non-null category, even one that is not text, excludes the option, so a
        // "model" option whose id is "effort" is never taken.
        if (category != nullptr && !category->is_null()) continue;
        auto id = option_id(option);
        if (id && std::find(kEffortConfigIds.begin(), kEffortConfigIds.end(), *id) !=
                      kEffortConfigIds.end()) {
          candidates.push_back(&option);
        }
      }
    }
  }
  // Two candidates is an error rather than a choice: two "thought_level" options, or "effort" and
  // "thinking_effort" both uncategorized, fail with kAmbiguous.
  if (candidates.size() >= 2) return unexpected(effort_unavailable(reason::kAmbiguous));
  // Having no candidate is not an error; it succeeds with an empty optional, which lets option()
  // fall back to the model-id form.
  if (candidates.empty()) return std::optional<const json*>();
  return std::optional<const json*>(candidates.front());
}

expected<EffortOption, acp::AcpError> read_selector(const json& option) {
  auto id = option_id(option);
  if (!id) return unexpected(effort_unavailable(reason::kNoOptionId));
  // A missing "type" is accepted; a present one must be exactly the string "select".
  if (const json* type = base::json_member(option, "type");
      type != nullptr && !(type->is_string() && type->get_ref<const std::string&>() == "select")) {
    return unexpected(effort_unavailable(reason::kNotSelectable));
  }
  const json* options = base::json_member(option, "options");
  if (options == nullptr || !options->is_array()) {
    return unexpected(effort_unavailable(reason::kInvalidChoices));
  }
  EffortOption control;
  control.id = std::move(*id);
  // take fails the whole control on any choice without a non-blank text "value". A repeated value
  // is dropped and keeps its first position.
  auto take = [&](const json& choice) {
    const std::string* value = base::json_text_member(choice, "value");
    if (value == nullptr || base::trim_unicode_whitespace(*value).empty()) return false;
    if (!contains(control.values, *value)) control.values.push_back(*value);
    return true;
  };
  // Entries are either flat choices or groups with their own "options" array. Groups are flattened
  // one level, in order. An entry whose "options" is not an array is read as a choice itself.
  for (const auto& entry : *options) {
    const json* group = base::json_member(entry, "options");
    if (group != nullptr && group->is_array()) {
      for (const auto& choice : *group) {
        if (!take(choice)) return unexpected(effort_unavailable(reason::kInvalidChoices));
      }
    } else if (!take(entry)) {
      return unexpected(effort_unavailable(reason::kInvalidChoices));
    }
  }
  // An empty "options" array reaches here with no values and counts as invalid choices.
  if (control.values.empty()) return unexpected(effort_unavailable(reason::kInvalidChoices));
  // A default or current value outside the choices is left unset without error.
  if (const auto* value = base::json_text_member(option, "defaultValue");
      value != nullptr && contains(control.values, *value)) {
    control.default_value = *value;
  }
  if (const auto* value = base::json_text_member(option, "currentValue");
      value != nullptr && contains(control.values, *value)) {
    control.current_value = *value;
  }
  return control;
}

// The base of the current model id when the configuration has a model-id control.
std::optional<std::string> legacy_identity(const json& configuration) {
  // This needs a full legacy control, with the current id itself listed among availableModels, not
  // just a parsable current id.
  if (!legacy_effort_option(configuration)) return std::nullopt;
  const json* models = base::json_member(configuration, "models");
  const std::string* current =
      models != nullptr ? base::json_text_member(*models, "currentModelId") : nullptr;
  if (current == nullptr) return std::nullopt;
  auto parts = legacy_parts(*current);
  if (!parts) return std::nullopt;
  // For "gpt-5[high]" the identity is "gpt-5".
  return std::move(parts->first);
}

}  // namespace

acp::AcpError effort_unavailable(std::string_view why) {
  return acp::AcpError(acp::AcpError::AgentError{
      kInvalidParamsCode, "reasoning_effort_unavailable: " + std::string(why) +
                              ". Correct reasoning effort in the agent settings and send your "
                              "message again"});
}

// For effort "max" and available {"low", "high"}, the reason ends "(available: low, high)". With
// no values it ends "(available: )".
std::string unavailable_effort_reason(std::string_view effort,
                                      const std::vector<std::string>& available) {
  std::string joined;
  for (const auto& value : available) {
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  return "The configured reasoning effort '" + std::string(effort) +
         "' is unavailable for the current model (available: " + joined + ")";
}

std::optional<std::string> option_id(const json& option) {
  const std::string* id = base::json_text_member(option, "id");
  const std::string* config_id = base::json_text_member(option, "configId");
  // An "id" and a "configId" that disagree give no id at all rather than one of the two.
  if (id != nullptr && config_id != nullptr && *id != *config_id) return std::nullopt;
  const std::string* chosen = config_id != nullptr ? config_id : id;
  if (chosen == nullptr || base::trim_unicode_whitespace(*chosen).empty()) return std::nullopt;
  return *chosen;
}

// Only the first option of category "model" is consulted. If it has no text "currentValue", the
// loop stops and falls back to "models"."currentModelId" instead of trying later model options.
std::optional<std::string> current_model(const json& configuration) {
  if (const json* options = base::json_member(configuration, "configOptions");
      options != nullptr && options->is_array()) {
    for (const auto& option : *options) {
      const std::string* category = base::json_text_member(option, "category");
      if (category == nullptr || *category != "model") continue;
      if (const std::string* value = base::json_text_member(option, "currentValue")) return *value;
      break;
    }
  }
  const json* models = base::json_member(configuration, "models");
  if (models == nullptr) return std::nullopt;
  if (const std::string* current = base::json_text_member(*models, "currentModelId"))
    return *current;
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> legacy_parts(std::string_view model_id) {
  // Tracing "gpt-5[high]": it ends in ']', open is 5, base is "gpt-5", and effort is substr(6,
  // 11-5-2=4), giving "high".
  if (!model_id.ends_with(']')) return std::nullopt;
  const std::size_t open = model_id.rfind('[');
  // open == 0 rejects an empty base such as "[high]".
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  const std::string_view base = model_id.substr(0, open);
  const std::string_view effort = model_id.substr(open + 1, model_id.size() - open - 2);
  // rfind takes the last '[', so "a[b][c]" yields base "a[b]" and is rejected here.
  if (base.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  // "a[]" fails on the empty effort. Effort characters are ASCII, so the limit counts bytes and
  // characters alike.
  if (effort.empty() || effort.size() > kMaxLegacyEffortChars) return std::nullopt;
  if (!std::all_of(effort.begin(), effort.end(), is_effort_char)) return std::nullopt;
  return std::pair<std::string, std::string>(base, effort);
}

// Values follow the order of "availableModels". This form never sets a default_value, and its
// current_value is the current id's effort.
std::optional<EffortOption> legacy_effort_option(const json& configuration) {
  const json* models = base::json_member(configuration, "models");
  if (models == nullptr) return std::nullopt;
  const std::string* current = base::json_text_member(*models, "currentModelId");
  if (current == nullptr) return std::nullopt;
  auto current_parts = legacy_parts(*current);
  if (!current_parts) return std::nullopt;
  const json* available = base::json_member(*models, "availableModels");
  if (available == nullptr || !available->is_array()) return std::nullopt;
  EffortOption control;
  bool has_current = false;
  for (const auto& entry : *available) {
    const std::string* id = base::json_text_member(entry, "modelId");
    if (id == nullptr) continue;
    auto parts = legacy_parts(*id);
    // Ids not in base[effort] form, and variants of other bases, are skipped.
    if (!parts || parts->first != current_parts->first) continue;
    has_current = has_current || *id == *current;
    control.values.push_back(parts->second);
    control.models.emplace_back(std::move(parts->second), *id);
  }
  // The current id itself must be listed; sibling variants alone give no control.
  if (!has_current) return std::nullopt;
  control.id = std::string(kLegacyEffortConfigId);
  control.current_value = std::move(current_parts->second);
  return control;
}

std::optional<acp::ModelSwitchMethod> legacy_current_model_switch(const json& configuration,
                                                                  std::string_view base_model) {
  // A successful legacy_effort_option has already proved that "models" exists and that its
  // "availableModels" is an array, which the unchecked lookups below rely on. For current
  // "gpt-5[high]" and base_model "o3", it looks for "o3[high]".
  auto control = legacy_effort_option(configuration);
  if (!control || !control->current_value) return std::nullopt;
  const json* available =
      base::json_member(*base::json_member(configuration, "models"), "availableModels");
  for (const auto& entry : *available) {
    const std::string* id = base::json_text_member(entry, "modelId");
    if (id == nullptr) continue;
    auto parts = legacy_parts(*id);
    if (parts && parts->first == base_model && parts->second == *control->current_value) {
      return acp::SetModelSwitch{*id};
    }
  }
  return std::nullopt;
}

// The model is offered either when the acp resolver finds a switch for the id itself, or when the
// id is a base whose variant with the session's current effort is listed.
bool offers_model(const json& configuration, std::string_view model_id) {
  return acp::resolve_model_switch_method(configuration, model_id).has_value() ||
         legacy_current_model_switch(configuration, model_id).has_value();
}

std::optional<std::string> discovery_default_model(const json& configuration,
                                                   std::string_view agent_name) {
  // Only the Codex adapter records the base model; when no legacy control exists, it falls back to
  // the plain current model like any other agent.
  if (agent_name == kCodexAdapterName) {
    if (auto base = legacy_identity(configuration)) return base;
  }
  return current_model(configuration);
}

void merge_configuration(json& stored, const json& response) {
  if (stored.is_null()) stored = json::object();
  // A response that is not an object merges nothing.
  if (!stored.is_object() || !response.is_object()) return;
  for (std::string_view name : kMergedMembers) {
    // Each member is replaced whole, not deep-merged, so a response "models" drops stored keys it
    // lacks.
    if (const json* value = base::json_member(response, name)) stored[std::string(name)] = *value;
  }
}

expected<SessionReasoning, acp::AcpError> SessionReasoning::new_for_agent(
    json configuration, std::string_view agent_name) {
  SessionReasoning state;
  // This flag must be set before option() and model_identity(), because both read it.
  state.codex_adapter = agent_name == kCodexAdapterName;
  state.configuration = std::move(configuration);
  auto control = state.option();
  if (!control) return unexpected(std::move(control).error());
  // The effort to restore starts as the agent's current value, and stays empty when the control
  // has none.
  if (*control) state.restore_effort = (*control)->current_value;
  state.identity = state.model_identity();
  return state;
}

std::optional<std::string> SessionReasoning::model_identity() const {
  if (codex_adapter) {
    if (auto base = legacy_identity(configuration)) return base;
  }
  return current_model(configuration);
}

expected<std::optional<EffortOption>, acp::AcpError> SessionReasoning::option() const {
  auto candidate = control_candidate(configuration);
  if (!candidate) return unexpected(std::move(candidate).error());
  if (!*candidate) {
    // A candidate that fails read_selector is reported as an error; it does not fall back to the
    // model-id form.
    if (codex_adapter) return legacy_effort_option(configuration);
    return std::optional<EffortOption>();
  }
  // The three dereferences unwrap the expected, then the optional, then the pointer to the option.
  auto control = read_selector(***candidate);
  if (!control) return unexpected(std::move(control).error());
  return std::optional<EffortOption>(std::move(*control));
}

expected<void, acp::AcpError> SessionReasoning::refresh(const json& response) {
  merge_configuration(configuration, response);
  auto new_identity = model_identity();
  // The same identity skips rediscovery and keeps restore_effort. For Codex, moving from
  // "gpt-5[low]" to "gpt-5[high]" keeps identity "gpt-5", so an effort change alone is not a model
  // change.
  if (new_identity == identity) return {};
  auto control = option();
  if (!control) return unexpected(std::move(control).error());
  if (!*control) {
    restore_effort.reset();
  } else {
    const EffortOption& c = **control;
    // A restore effort the new model still offers is kept. Otherwise the first available of these
    // is taken: the agent's default, a literal "default" choice, the agent's current value (only
    // while no override is active), or else none.
    if (!(restore_effort && contains(c.values, *restore_effort))) {
      if (c.default_value) {
        restore_effort = c.default_value;
      } else if (contains(c.values, "default")) {
        restore_effort = "default";
      } else if (!override_active) {
        restore_effort = c.current_value;
      } else {
        restore_effort.reset();
      }
    }
  }
  // Because this runs only after a successful rediscovery, a failed refresh leaves the old
  // identity and the next refresh compares against it and tries again.
  identity = std::move(new_identity);
  return {};
}

}  // namespace tavrel::reasoning
