/*
 * Tests the functions that build session/new, set_model and set_config_option params and read
 * model catalogs out of session results, with no agent running. build_session_new_params returns
 * an expected value. It fails with a protocol error when the grant or conversation cannot be
 * encoded, and otherwise adds _meta only when something goes into it. The catalog tests share
 * kCatalog to show which entries count as model selectors, how the legacy models block is read,
 * and which switch request is chosen for a model id.
 */
#include "acp/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"

namespace tavrel::acp {
namespace {

using nlohmann::json;

// The command is fixed, and every env name gets the value "v", which appears in plain text in the
// dumped params.
McpServer server(std::string name, std::vector<std::string> args, std::vector<std::string> env) {
  McpServer s{std::move(name), "/usr/bin/tool", std::move(args), {}};
  for (auto& var : env) s.env.push_back(EnvVar{std::move(var), base::SecretString("v")});
  return s;
}

// By default this is the computer-link server exactly: that name, args "computer" then "mcp", and
// the link-token env var.
McpServer computer_server(std::string name = "tavrel-computer") {
  return server(std::move(name), {"computer", "mcp"}, {"TAVREL_LINK_AGENT_TOKEN"});
}

// Every grant field is filled, so write_orv_grant has a complete grant to encode.
keelbrook::OrvGrant grant(std::string token) {
  keelbrook::OrvGrant g;
  g.grant_token = base::SecretString(token);
  g.grant_id = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");
  g.session_id = *base::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
  g.expires_at = "2030-01-01T00:00:00Z";
  g.audience = "orv";
  return g;
}

TEST(SessionNewParams, MinimalRequestHasNoMeta) {
  // With no servers and no options, _meta is omitted entirely rather than sent empty.
  auto params = build_session_new_params("/work", {}, {});
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(base::dump_compact(*params), R"({"cwd":"/work","mcpServers":[]})");
}

TEST(SessionNewParams, ComputerLinkToolOnlyForTheExactServer) {
  std::vector<McpServer> servers;
  // This server is not the computer-link one, so only the second server leads to an allowed tool.
  servers.push_back(server("tavrel", {}, {"TAVREL_RELAY_URL"}));
  servers.push_back(computer_server());
  auto params = build_session_new_params("/w", servers, {});
  ASSERT_TRUE(params.has_value());
  // The tool name is built as mcp__, the server name, then __windows_computer, so it follows the
  // server's name.
  EXPECT_EQ(
      (*params)["_meta"],
      (json{{"claudeCode",
             {{"options", {{"allowedTools", {"mcp__tavrel-computer__windows_computer"}}}}}}}));
  EXPECT_EQ((*params)["mcpServers"].size(), 2u);
  EXPECT_EQ(base::dump_compact((*params)["mcpServers"][1]),
            R"({"args":["computer","mcp"],"command":"/usr/bin/tool",)"
            R"("env":[{"name":"TAVREL_LINK_AGENT_TOKEN","value":"v"}],"name":"tavrel-computer"})");

  // Each candidate breaks one condition: the wrong name, the args in the wrong order, or the wrong
  // env var name. Any one of these keeps _meta out.
  std::vector<McpServer> not_the_server;
  not_the_server.push_back(computer_server("computer"));
  not_the_server.push_back(
      server("tavrel-computer", {"mcp", "computer"}, {"TAVREL_LINK_AGENT_TOKEN"}));
  not_the_server.push_back(server("tavrel-computer", {"computer", "mcp"}, {"OTHER"}));
  for (const auto& candidate : not_the_server) {
    std::vector<McpServer> list;
    // The list gets its own server through clone, because candidate is const.
    list.push_back(candidate.clone());
    auto p = build_session_new_params("/w", list, {});
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->contains("_meta")) << base::dump_compact(*p);
  }
}

TEST(SessionNewParams, SystemPromptTitleGrantAndConversation) {
  SessionNewOptions top;
  // The top-level form puts systemPrompt beside cwd and does not create _meta.
  top.system_prompt = SystemPromptTopLevel{"be brief"};
  auto p = build_session_new_params("/w", {}, top);
  EXPECT_EQ(base::dump_compact(*p), R"({"cwd":"/w","mcpServers":[],"systemPrompt":"be brief"})");

  auto orv = grant("tok-123");
  keelbrook::conversation::ConversationMeta conversation{"tavrel:v1:x:y", true, std::nullopt,
                                                         std::nullopt};
  SessionNewOptions all;
  // The append form goes under _meta.systemPrompt as an object with "append", and the top-level
  // key is then absent.
  all.system_prompt = SystemPromptAppend{"extra"};
  all.session_title = "Release notes";
  // The grant and conversation are passed by pointer and end up under _meta.tavrel as orv and
  // conversation, each in its own JSON form.
  all.orv_grant = &orv;
  all.conversation = &conversation;
  p = build_session_new_params("/w", {}, all);
  ASSERT_TRUE(p.has_value());
  const json& meta = (*p)["_meta"];
  EXPECT_FALSE(p->contains("systemPrompt"));
  EXPECT_EQ(meta["systemPrompt"], (json{{"append", "extra"}}));
  EXPECT_EQ(meta["sessionTitle"], "Release notes");
  EXPECT_EQ(meta["tavrel"]["orv"], keelbrook::write_orv_grant(orv));
  EXPECT_EQ(meta["tavrel"]["orv"]["grantToken"], "tok-123");
  EXPECT_EQ(meta["tavrel"]["conversation"], conversation.to_json());
  // There are no servers here, so the agent-specific block stays out even though _meta exists.
  EXPECT_FALSE(meta.contains("claudeCode"));
}

TEST(SessionNewParams, UnwritableGrantOrConversationSendsNothing) {
  auto orv = grant("tok");
  // The audience holds a byte the encoder cannot write. The whole build then fails instead of
  // sending a session without the grant.
  orv.audience = "bad \xff";
  SessionNewOptions with_grant;
  with_grant.orv_grant = &orv;
  auto p = build_session_new_params("/w", {}, with_grant);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().to_string(), "Protocol error: could not encode trusted Orv grant");

  // The same rule applies to the conversation: its key cannot be encoded, so no params are
  // produced.
  keelbrook::conversation::ConversationMeta conversation{"key \xc3", false, std::nullopt,
                                                         std::nullopt};
  SessionNewOptions with_conversation;
  with_conversation.conversation = &conversation;
  p = build_session_new_params("/w", {}, with_conversation);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().to_string(), "Protocol error: could not encode the conversation");
}

TEST(SessionNewResult, NeedsATextSessionId) {
  // The whole result is kept beside the extracted id, null fields included, so callers can read
  // models from it later.
  auto ok = read_session_new_result({{"sessionId", "s-1"}, {"models", nullptr}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->session_id, "s-1");
  EXPECT_EQ(ok->result, (json{{"sessionId", "s-1"}, {"models", nullptr}}));
  // A missing id, a numeric id and a non-object result all give the same error.
  for (const json& bad : {json::object(), json{{"sessionId", 7}}, json(nullptr)}) {
    auto r = read_session_new_result(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Protocol error: session/new response missing sessionId");
  }
}

TEST(SettingParams, Shapes) {
  EXPECT_EQ(base::dump_compact(build_set_model_params("s", "m")),
            R"({"modelId":"m","sessionId":"s"})");
  EXPECT_EQ(base::dump_compact(build_set_config_option_params("s", "mode", "plan")),
            R"({"configId":"mode","sessionId":"s","value":"plan"})");
}

// The catalog holds a thought_level selector offering "opus" and a model selector with a numeric
// configId. It also holds a model selector with id "model" whose options have a flat value, a
// group with nested options and an empty group. "legacy-only" appears only in the legacy models
// block.
const json kCatalog = json::parse(R"({
  "configOptions": [
    {"category": "thought_level", "configId": "effort",
     "options": [{"value": "opus"}, {"value": "high"}]},
    {"category": "model", "configId": 5, "id": "skipped", "options": [{"value": "sonnet"}]},
    {"category": "model", "id": "model", "options": [
      {"value": "default"},
      {"name": "Claude", "options": [{"value": "sonnet"}, {"value": "haiku"}]},
      {"name": "Empty", "options": []}
    ]}
  ],
  "models": {"currentModelId": "default",
             "availableModels": [{"modelId": "default"}, {"modelId": "legacy-only"}]}
})");

TEST(ModelCatalog, SelectorsAndLegacyState) {
  // Both model-category entries are kept, the one with the numeric configId included. The
  // thought_level entry is dropped.
  auto selectors = extract_model_config_options(kCatalog);
  ASSERT_EQ(selectors.size(), 2u);
  EXPECT_EQ(selectors[1]["id"], "model");
  // A configOptions value that is not an array yields no selectors instead of an error.
  EXPECT_TRUE(extract_model_config_options({{"configOptions", "x"}}).empty());
  EXPECT_EQ(extract_model_state(kCatalog), kCatalog["models"]);
  // A null models value is returned as JSON null, while an absent key gives nullopt.
  EXPECT_EQ(extract_model_state({{"models", nullptr}}), std::optional<json>(json(nullptr)));
  EXPECT_EQ(extract_model_state(json::object()), std::nullopt);

  const auto all_options = kCatalog["configOptions"].get<std::vector<json>>();
  const auto state = extract_model_state(kCatalog);
  // The search covers selector options, options nested in groups, and legacy availableModels.
  // Matching is exact and case-sensitive.
  EXPECT_TRUE(model_in_catalog(selectors, state, "haiku")) << "inside a group";
  EXPECT_TRUE(model_in_catalog(selectors, state, "legacy-only"));
  EXPECT_FALSE(model_in_catalog(selectors, state, "opus"));
  // Given the full option list, the search does not filter by category, so the thought_level
  // "opus" is found.
  EXPECT_TRUE(model_in_catalog(all_options, std::nullopt, "opus")) << "any category counts";
  EXPECT_FALSE(model_in_catalog(selectors, state, "Haiku")) << "exact match";
  EXPECT_FALSE(model_in_catalog({}, std::nullopt, "haiku"));
}

TEST(ModelCatalog, SwitchMethod) {
  using M = std::optional<ModelSwitchMethod>;
  // A model found in a usable selector switches through set_config_option, keyed by that
  // selector's id "model".
  EXPECT_EQ(resolve_model_switch_method(kCatalog, "haiku"),
            M(SetConfigOptionSwitch{"model", "haiku"}));
  // "sonnet" is offered by both model selectors. The one with a numeric configId cannot be
  // addressed, so the "model" selector is used.
  EXPECT_EQ(resolve_model_switch_method(kCatalog, "sonnet"),
            M(SetConfigOptionSwitch{"model", "sonnet"}))
      << "the selector with a numeric configId is skipped";
  // "opus" is offered only by thought_level and is absent from the legacy list, so no switch
  // method exists.
  EXPECT_EQ(resolve_model_switch_method(kCatalog, "opus"), M()) << "thought_level ignored";
  // A model listed only in availableModels falls back to set_model.
  EXPECT_EQ(resolve_model_switch_method(kCatalog, "legacy-only"), M(SetModelSwitch{"legacy-only"}));
  EXPECT_EQ(resolve_model_switch_method({{"models", nullptr}}, "x"), M());
  EXPECT_EQ(resolve_model_switch_method(kCatalog, "HAIKU"), M());
  // When a selector has both configId and id, configId is the key used for the switch.
  const json config_id_first = {{"configOptions",
                                 {{{"category", "model"},
                                   {"configId", "m"},
                                   {"id", "other"},
                                   {"options", {{{"value", "a"}}}}}}}};
  EXPECT_EQ(resolve_model_switch_method(config_id_first, "a"), M(SetConfigOptionSwitch{"m", "a"}));
}

}  // namespace
}  // namespace tavrel::acp
