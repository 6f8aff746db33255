/*
 * Tests how SessionReasoning finds a reasoning-effort control in a session configuration, in two
 * forms: a selector inside configOptions, and, for the Codex adapter only, effort suffixes on
 * model ids such as "gpt-5[high]". The free helpers are also tested: legacy_parts, option_id,
 * current_model, merge_configuration, offers_model and legacy_current_model_switch. Every
 * discovery failure comes back as an agent error with code -32602 and fixed text built from a
 * reason constant. The refresh tests show how the effort to restore is chosen again whenever the
 * current model changes. The helpers at the top build configurations and the expected error text.
 */
#include "reasoning/session_reasoning.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::reasoning {
namespace {

using nlohmann::json;

// Builds a thought_level option with configId "effort". The extra keys are merged on top with
// update, so a case can add fields or overwrite them, for example type, id or currentValue.
json thought_level(json options, json extra = json::object()) {
  json option = {{"category", "thought_level"}, {"configId", "effort"}, {"options", options}};
  option.update(extra);
  return option;
}

json config_with(std::vector<json> options) { return {{"configOptions", options}}; }

// Returns the agent's message when the error is an AgentError, and the full to_string text
// otherwise.
std::string message_of(const acp::AcpError& error) {
  const auto* agent = error.get_if<acp::AcpError::AgentError>();
  return agent != nullptr ? agent->message : error.to_string();
}

std::string unavailable_text(std::string_view reason) {
  return "reasoning_effort_unavailable: " + std::string(reason) +
         ". Correct reasoning effort in the agent settings and send your message again";
}

std::optional<EffortOption> discover(const json& configuration, bool codex = false) {
  auto state = SessionReasoning::new_for_agent(configuration, codex ? kCodexAdapterName : "x");
  EXPECT_TRUE(state.has_value()) << (state ? "" : state.error().to_string());
  if (!state) return std::nullopt;
  return *state->option();
}

// Each configuration here must be rejected with code -32602. Two thought_level entries are
// ambiguous even when one of them is malformed, and so are two uncategorised effort-named options.
// A type other than select is not selectable. An id that disagrees with configId, or a blank one,
// counts as missing. Values that are blank or non-text, and options that are missing or empty,
// count as invalid choices.
TEST(ReasoningDiscovery, DiscoveryErrors) {
  const json plain = json::array({{{"value", "low"}}, {{"value", "high"}}});
  struct Case {
    const char* name;
    json configuration;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"two thought_level entries, one malformed",
       config_with({thought_level(plain), {{"category", "thought_level"}}}), reason::kAmbiguous},
      {"two effort-named options without category",
       config_with({{{"id", "effort"}, {"options", plain}},
                    {{"configId", "thinking_effort"}, {"options", plain}}}),
       reason::kAmbiguous},
      {"type other than select", config_with({thought_level(plain, {{"type", "boolean"}})}),
       reason::kNotSelectable},
      {"id and configId differ",
       config_with({thought_level(plain, {{"id", "other"}, {"configId", "effort"}})}),
       reason::kNoOptionId},
      {"blank id", config_with({thought_level(plain, {{"configId", "  "}})}), reason::kNoOptionId},
      {"value of spaces",
       config_with({thought_level(json::array({{{"value", "low"}}, {{"value", "   "}}}))}),
       reason::kInvalidChoices},
      {"non-text value", config_with({thought_level(json::array({{{"value", 1}}}))}),
       reason::kInvalidChoices},
      {"no options", config_with({thought_level(nullptr)}), reason::kInvalidChoices},
      {"empty options", config_with({thought_level(json::array())}), reason::kInvalidChoices},
  };
  for (const auto& c : cases) {
    auto state = SessionReasoning::new_for_agent(c.configuration, "agent");
    ASSERT_FALSE(state.has_value()) << c.name;
    const auto* error = state.error().get_if<acp::AcpError::AgentError>();
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->code, -32602) << c.name;
    EXPECT_EQ(error->message, unavailable_text(c.reason)) << c.name;
  }
}

// The nested group is flattened and duplicates are dropped in first-seen order: low, medium, low,
// high becomes low, medium, high. defaultValue "max" is discarded because it is not among the
// values. The option in the "model" category is ignored, and the selector form fills no models.
TEST(ReasoningDiscovery, SelectorControl) {
  const json options = json::array({
      {{"value", "low"}},
      {{"group", "more"}, {"options", json::array({{{"value", "medium"}}, {{"value", "low"}}})}},
      {{"value", "high"}},
  });
  auto control = discover(
      config_with({{{"category", "model"}, {"configId", "model"}},
                   thought_level(options, {{"currentValue", "medium"}, {"defaultValue", "max"}})}));
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->id, "effort");
  EXPECT_EQ(control->values, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ(control->current_value, "medium");
  EXPECT_FALSE(control->default_value.has_value()) << "not one of the values";
  EXPECT_TRUE(control->models.empty());

  // Without "type" the selector is accepted; "select" too.
  EXPECT_TRUE(discover(config_with({thought_level(options, {{"type", "select"}})})).has_value());

  // Fallback: an uncategorised option named like an effort control.
  auto fallback = discover(config_with({{{"configId", "reasoning_effort"}, {"options", options}}}));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->id, "reasoning_effort");
  // A null category counts as uncategorised, and "id" works in place of "configId".
  auto null_category = discover(
      config_with({{{"category", nullptr}, {"id", "thinking_effort"}, {"options", options}}}));
  EXPECT_TRUE(null_category.has_value());
  // A category other than thought_level, here "mode", stops the fallback even when the id is
  // effort-named.
  EXPECT_FALSE(discover(config_with({{{"category", "mode"},
                                      {"configId", "reasoning_effort"},
                                      {"options", options}}}))
                   .has_value());
  EXPECT_FALSE(discover(json::object()).has_value());
}

json codex_models(std::string current, std::vector<std::string> available) {
  json list = json::array();
  for (const auto& id : available) list.push_back({{"modelId", id}, {"name", id}});
  return {{"models", {{"currentModelId", current}, {"availableModels", list}}}};
}

// The current id "gpt-5[high]" gives the base "gpt-5". Only variants of that base are kept, in
// available order, so the values are low and high and "o3[low]" is left out. models maps each
// effort to its full id. discovery_default_model strips the suffix only for the Codex adapter.
TEST(ReasoningDiscovery, ModelIdForm) {
  const json config = codex_models("gpt-5[high]", {"gpt-5[low]", "gpt-5[high]", "o3[low]"});
  auto control = discover(config, true);
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->id, "reasoning_effort");
  EXPECT_EQ(control->values, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(control->current_value, "high");
  EXPECT_FALSE(control->default_value.has_value());
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(control->models, (std::vector<Pair>{{"low", "gpt-5[low]"}, {"high", "gpt-5[high]"}}));
  auto state = SessionReasoning::new_for_agent(config, kCodexAdapterName);
  EXPECT_EQ(state->identity, "gpt-5");
  EXPECT_EQ(state->restore_effort, "high");
  EXPECT_EQ(discovery_default_model(config, kCodexAdapterName), "gpt-5");
  EXPECT_EQ(discovery_default_model(config, "claude-code-acp"), "gpt-5[high]");

  // Only the Codex adapter reads the model-id form.
  EXPECT_FALSE(discover(config, false).has_value());
  // The current model must be among the available ones.
  EXPECT_FALSE(discover(codex_models("gpt-5[high]", {"gpt-5[low]"}), true).has_value());

  // The variant of another base with the current effort.
  EXPECT_EQ(legacy_current_model_switch(config, "o3"), std::nullopt) << "o3 has no [high]";
  const json both = codex_models("gpt-5[low]", {"gpt-5[low]", "gpt-5[high]", "o3[low]"});
  // With the current effort at "low", switching the base to o3 targets "o3[low]" through
  // set_model.
  EXPECT_EQ(legacy_current_model_switch(both, "o3"),
            acp::ModelSwitchMethod(acp::SetModelSwitch{"o3[low]"}));
  // offers_model accepts either a bare base or a full model id.
  EXPECT_TRUE(offers_model(both, "o3"));
  EXPECT_TRUE(offers_model(both, "gpt-5[high]"));
  EXPECT_FALSE(offers_model(both, "o4"));
}

TEST(ReasoningDiscovery, ModelIdParts) {
  using Parts = std::pair<std::string, std::string>;
  EXPECT_EQ(legacy_parts("gpt-5[high]"), Parts("gpt-5", "high"));
  EXPECT_EQ(legacy_parts("a b[x_Y-9]"), Parts("a b", "x_Y-9"));
  const std::vector<std::string> not_in_form = {
      "gpt-5[]",       "[high]",      "gpt-5[high]x", "gpt-5",
      "gp]t[high]",    "gpt[5[high]", "gpt-5[hi gh]", "gpt-5[" + std::string(129, 'a') + "]",
      "gpt-5[h\u00e9]"};
  for (const auto& id : not_in_form) EXPECT_FALSE(legacy_parts(id).has_value()) << id;
  EXPECT_TRUE(legacy_parts("gpt-5[" + std::string(128, 'a') + "]").has_value());
}

TEST(ReasoningDiscovery, OptionIdAndCurrentModel) {
  // option_id returns the id untrimmed. When both id and configId are given they must agree, a
  // non-text id is ignored, and a conflict yields nullopt.
  EXPECT_EQ(option_id({{"id", "a"}}), "a");
  EXPECT_EQ(option_id({{"configId", " a "}}), " a ");
  EXPECT_EQ(option_id({{"id", "a"}, {"configId", "a"}}), "a");
  EXPECT_EQ(option_id({{"id", 5}, {"configId", "a"}}), "a") << "a non-text id counts as absent";
  EXPECT_EQ(option_id({{"id", "a"}, {"configId", "b"}}), std::nullopt);
  EXPECT_EQ(option_id(json::object()), std::nullopt);

  const json models = {{"currentModelId", "legacy"}};
  // current_model takes the currentValue of the first "model" selector when it is text. Otherwise
  // it falls back to models.currentModelId, so with a non-text first value "later" is skipped.
  EXPECT_EQ(current_model({{"configOptions",
                            {{{"category", "model"}, {"currentValue", "sel"}},
                             {{"category", "model"}, {"currentValue", "later"}}}},
                           {"models", models}}),
            "sel");
  EXPECT_EQ(current_model({{"configOptions",
                            {{{"category", "model"}, {"currentValue", 1}},
                             {{"category", "model"}, {"currentValue", "later"}}}},
                           {"models", models}}),
            "legacy")
      << "later selectors are never consulted";
  EXPECT_EQ(current_model({{"models", models}}), "legacy");
  EXPECT_EQ(current_model(json::object()), std::nullopt);
}

// Each listed key of the response overwrites the stored one, including with null. Stored keys the
// response lacks are kept, and the unrecognised key "other" is not copied. A null stored value
// becomes an object, while a text value is left as it is.
TEST(ReasoningConfiguration, MergeKeepsWhatTheResponseLacks) {
  json stored = {{"sessionId", "s"}, {"configOptions", json::array()}, {"models", {{"a", 1}}}};
  merge_configuration(stored,
                      {{"models", nullptr}, {"modes", {{"currentModeId", "x"}}}, {"other", 1}});
  EXPECT_EQ(stored, (json{{"sessionId", "s"},
                          {"configOptions", json::array()},
                          {"models", nullptr},
                          {"modes", {{"currentModeId", "x"}}}}));
  json null_stored;
  merge_configuration(null_stored, {{"configOptions", json::array()}});
  EXPECT_EQ(null_stored, (json{{"configOptions", json::array()}}));
  json text_stored = "kept";
  merge_configuration(text_stored, {{"configOptions", json::array()}});
  EXPECT_EQ(text_stored, "kept");
}

TEST(ReasoningConfiguration, RefreshPicksTheEffortToRestore) {
  // Builds a configuration with a "model" selector set to the given model plus an effort selector
  // with the given values. The model value is what refresh compares against identity.
  auto selector = [](std::string model, json values, json extra) {
    json options = json::array();
    for (const auto& v : values) options.push_back({{"value", v}});
    return config_with({{{"category", "model"}, {"configId", "model"}, {"currentValue", model}},
                        thought_level(options, extra)});
  };
  auto state = SessionReasoning::new_for_agent(
      selector("m1", {"low", "high"}, {{"currentValue", "high"}}), "agent");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->restore_effort, "high");
  EXPECT_EQ(state->identity, "m1");

  // The same model: merged, nothing rediscovered.
  ASSERT_TRUE(state->refresh(selector("m1", {"low"}, {{"currentValue", "low"}})).has_value());
  EXPECT_EQ(state->restore_effort, "high");

  // Another model keeps the restore effort when it is still offered.
  ASSERT_TRUE(state->refresh(selector("m2", {"high", "max"}, json::object())).has_value());
  EXPECT_EQ(state->restore_effort, "high");
  EXPECT_EQ(state->identity, "m2");
  // Otherwise: the default, then "default", then the current value unless overridden.
  ASSERT_TRUE(state->refresh(selector("m3", {"a", "b"}, {{"defaultValue", "b"}})).has_value());
  EXPECT_EQ(state->restore_effort, "b");
  ASSERT_TRUE(state->refresh(selector("m4", {"x", "default"}, json::object())).has_value());
  EXPECT_EQ(state->restore_effort, "default");
  // m5 has no defaultValue and no "default" value, so the current value "q" is taken.
  ASSERT_TRUE(state->refresh(selector("m5", {"p", "q"}, {{"currentValue", "q"}})).has_value());
  EXPECT_EQ(state->restore_effort, "q");
  state->override_active = true;
  // While an override is active, the current value is not trusted as the effort to restore, so
  // nothing is picked.
  ASSERT_TRUE(state->refresh(selector("m6", {"r", "s"}, {{"currentValue", "s"}})).has_value());
  EXPECT_EQ(state->restore_effort, std::nullopt);
  // A model without a control clears it.
  state->restore_effort = "x";
  ASSERT_TRUE(state->refresh({{"configOptions", {{{"category", "model"}, {"currentValue", "m7"}}}}})
                  .has_value());
  EXPECT_EQ(state->restore_effort, std::nullopt);

  // A failed discovery keeps the merge and the old identity, so the next refresh tries again.
  const json broken =
      config_with({{{"category", "model"}, {"currentValue", "m8"}}, thought_level(nullptr)});
  auto failed = state->refresh(broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(message_of(failed.error()), unavailable_text(reason::kInvalidChoices));
  EXPECT_EQ(state->identity, "m7");
  EXPECT_EQ(state->configuration["configOptions"], broken["configOptions"]);
  // The empty response merges nothing. Because identity is still "m7" against the stored "m8",
  // discovery runs again and fails again.
  EXPECT_FALSE(state->refresh(json::object()).has_value()) << "still broken, tried again";
}

// The available values are listed in the order given, separated by commas.
TEST(ReasoningErrors, UnavailableEffortText) {
  EXPECT_EQ(unavailable_effort_reason("max", {"low", "high"}),
            "The configured reasoning effort 'max' is unavailable for the current model "
            "(available: low, high)");
}

}  // namespace
}  // namespace tavrel::reasoning
