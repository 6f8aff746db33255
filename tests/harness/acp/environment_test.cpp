/*
 * Tests plan_agent_environment, which takes a program name, configured entries, two flags and the
 * harness's inherited variables and produces a plan: a clear flag, a list of names to remove and
 * an ordered list of names to set. It also tests the key checks and the CODEX_CONFIG builder that
 * the plan relies on. Configured secrets are dropped and logged as warnings, which each test
 * captures through a CaptureSink and reads back in log order. The third argument turns on the
 * CODEX_CONFIG merge, and the fourth selects clean mode.
 */
#include "acp/environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/log.hpp"

namespace tavrel::acp {
namespace {

using Entries = std::vector<config::EnvEntry>;
using Harness = std::vector<HarnessEnvVar>;

// Each dropped configured secret is logged at warning level with this exact text and its name in a
// "key" field, which is what warned_keys matches on.
constexpr std::string_view kWarning = "ignoring secret environment variable for ACP runtime";

// The names set by a plan, with their final values (a later entry wins).
std::map<std::string, std::string> set_of(const AgentEnvironment& plan) {
  std::map<std::string, std::string> out;
  // expose() yields the wrapped value's text, so plans compare as plain strings.
  for (const auto& [name, value] : plan.set) out[name] = std::string(value.expose());
  return out;
}

bool removes(const AgentEnvironment& plan, std::string_view key) {
  // Uses plain equality, without the case folding the policy applies, so a test can tell an
  // exact-name removal apart from a folded one.
  return std::find(plan.remove.begin(), plan.remove.end(), key) != plan.remove.end();
}

// Keys come back in logging order, so tests can check that configured entries are examined in the
// order they were configured.
std::vector<std::string> warned_keys(const log::CaptureSink& logs) {
  std::vector<std::string> keys;
  for (const auto& r : logs.find(log::Level::kWarn, "tavrel_acp::acp", kWarning)) {
    keys.push_back(r.field("key")->value);
  }
  return keys;
}

// FOO is configured as 2, but the harness already holds FOO=1, so FOO is not set and the inherited
// value stays. BAR is set once, with its last value 4.
TEST(AgentEnvironmentTest, InheritModeRemovesHarnessSecretsByExactName) {
  log::CaptureSink logs;
  const Harness harness = {{"FOO", "1"}, {"tavrel_router_model", "m"}, {"PATH", "/bin"}};
  const Entries env = {{"tavrel_router_model", "x"}, {"FOO", "2"}, {"BAR", "3"}, {"BAR", "4"},
                       {"KEELBROOK_TOKEN", "t"}};
  auto plan = plan_agent_environment("claude-agent-acp", env, false, false, harness);
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->clear);
  EXPECT_EQ(plan->remove.size(), 27u);
  // std::equal walks the plan's 27 names, so they must match the start of kHarnessOnlySecretKeys
  // in the same order.
  EXPECT_TRUE(std::equal(plan->remove.begin(), plan->remove.end(), kHarnessOnlySecretKeys.begin()));
  EXPECT_FALSE(removes(*plan, "tavrel_router_model"));  // the inherited lower-case name stays
  EXPECT_EQ(set_of(*plan), (std::map<std::string, std::string>{{"BAR", "4"}}));
  EXPECT_EQ(warned_keys(logs), (std::vector<std::string>{"tavrel_router_model", "KEELBROOK_TOKEN"}));
}

TEST(AgentEnvironmentTest, ThePlatformsOwnAgentKeepsItsBrokerKeys) {
  log::CaptureSink logs;
  const Entries env = {{"TAVREL_KEELBROOK_GRANT_TOKEN", "configured"}};
  // A full path with upper case and an .exe suffix still counts as the own agent. Its broker grant
  // keys stay off the removal list, which holds 24 names instead of 27, while other harness
  // secrets are still removed.
  auto plan = plan_agent_environment("/opt/bin/Tavrel-Agent.exe", env, false, false, {});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->remove.size(), 24u);
  for (auto key : kOwnAgentBrokerGrantKeys) EXPECT_FALSE(removes(*plan, key)) << key;
  EXPECT_TRUE(removes(*plan, "TAVREL_ROUTER_OPENAI_API_KEY"));
  EXPECT_TRUE(set_of(*plan).empty());
  // Keeping the inherited broker keys does not let a configured secret through: it is dropped and
  // warned like any other.
  EXPECT_EQ(warned_keys(logs), (std::vector<std::string>{"TAVREL_KEELBROOK_GRANT_TOKEN"}));

  EXPECT_TRUE(own_agent_broker_grant_key("tavrel_agent", "TAVREL_KEELBROOK_GRANT_ID"));
  // Key names compare ASCII case folded, like every key set of the environment policy.
  EXPECT_TRUE(own_agent_broker_grant_key("tavrel_agent", "tavrel_keelbrook_grant_id"));
  // A longer program name is a different program, and even for the own agent only broker grant
  // keys pass.
  EXPECT_FALSE(own_agent_broker_grant_key("tavrel-agent-x", "TAVREL_KEELBROOK_GRANT_ID"));
  EXPECT_FALSE(own_agent_broker_grant_key("tavrel-agent", "TAVREL_ROUTER_MODEL"));
}

TEST(AgentEnvironmentTest, CleanModeKeepsOnlyOrdinarySystemKeys) {
  log::CaptureSink logs;
  // SECRET and TAVREL_PRIVATE_KEY come from the harness, so they are dropped silently: only
  // configured entries produce warnings.
  const Harness harness = {{"Path", "/usr/bin"}, {"HOME", "/home/a"}, {"SECRET", "s"},
                           {"TAVREL_PRIVATE_KEY", "k"}, {"LC_ALL", "C"}, {"\xff\xfe", "x"}};
  const Entries env = {{"path", "/x"}, {"MY_TOKEN", "t"}, {"TZ", "UTC"}, {"tz", "Europe/Paris"}};
  // Clean mode clears the environment and rebuilds it from set, so nothing needs removing. The
  // configured path loses to the inherited Path under case folding, yet the configured TZ and tz
  // are both set.
  auto plan = plan_agent_environment("hermes", env, false, true, harness);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->clear);
  EXPECT_TRUE(plan->remove.empty());
  EXPECT_EQ(set_of(*plan), (std::map<std::string, std::string>{{"HOME", "/home/a"},
                                                               {"LC_ALL", "C"},
                                                               {"Path", "/usr/bin"},
                                                               {"TZ", "UTC"},
                                                               {"tz", "Europe/Paris"}}));
  EXPECT_EQ(warned_keys(logs), (std::vector<std::string>{"MY_TOKEN"}));

  EXPECT_TRUE(auth_adapter_environment_key_is_allowed("CLAUDE_SECURESTORAGE_CONFIG_DIR"));
  EXPECT_TRUE(auth_adapter_environment_key_is_allowed("xdg_state_home"));
  // An empty name is refused rather than matching anything.
  EXPECT_FALSE(auth_adapter_environment_key_is_allowed(""));
  EXPECT_FALSE(auth_adapter_environment_key_is_allowed("PATHS"));
}

TEST(AgentEnvironmentTest, AgentDefaultsNeverOverrideTheHarnessEnvironment) {
  // The default HERMES_ACP_SKIP_CONFIGURED_MCP=1 is added only when the harness lacks that name.
  // With the harness holding 0, nothing is set, so the inherited 0 stays.
  auto plan = plan_agent_environment("hermes-acp", {}, false, false, {});
  EXPECT_EQ(set_of(*plan),
            (std::map<std::string, std::string>{{"HERMES_ACP_SKIP_CONFIGURED_MCP", "1"}}));
  const Harness harness = {{"HERMES_ACP_SKIP_CONFIGURED_MCP", "0"}};
  plan = plan_agent_environment("hermes-acp", {}, false, false, harness);
  EXPECT_TRUE(set_of(*plan).empty());
}

TEST(CodexConfigTest, ConfiguredObjectsMergeUnderTheHarnessOwnValue) {
  const Entries env = {{"CODEX_CONFIG", R"({"model":"a","sandbox_workspace_write":{"x":1}})"},
                       {"OTHER", "o"},
                       {"CODEX_CONFIG", R"({"model":"b"})"}};
  const Harness harness = {{"CODEX_CONFIG", R"({"model":"c"})"}};
  // Merge trace: the first entry gives model a and sandbox_workspace_write {x:1}, the second
  // changes model to b, and the harness value changes it to c. network_access true is then added
  // beside x, and keys come out sorted.
  auto plan = plan_agent_environment("codex-acp", env, true, false, harness);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(set_of(*plan),
            (std::map<std::string, std::string>{
                {"CODEX_CONFIG",
                 R"({"model":"c","sandbox_workspace_write":{"network_access":true,"x":1}})"},
                {"OTHER", "o"}}));
  // The document goes last, so it replaces whatever the agent would inherit.
  EXPECT_EQ(plan->set.back().first, "CODEX_CONFIG");

  // Without the Codex network setting the configured value is an ordinary entry.
  auto plain = plan_agent_environment("codex-acp", {{"CODEX_CONFIG", "{}"}}, false, false, {});
  EXPECT_EQ(set_of(*plain), (std::map<std::string, std::string>{{"CODEX_CONFIG", "{}"}}));
  // With it, but nothing configured, an inherited value passes through unchanged.
  auto inherited = plan_agent_environment("codex-acp", {}, true, false, harness);
  EXPECT_TRUE(set_of(*inherited).empty());
  EXPECT_FALSE(removes(*inherited, "CODEX_CONFIG"));
}

TEST(CodexConfigTest, DocumentRulesAndErrors) {
  struct Case {
    Entries env;
    std::optional<std::string> parent;
    const char* result;
  };
  // Each case holds the entries, an optional parent value and the expected prefix of the result.
  // In errors, the first entry is the persona value and later ones are generated values. Arrays
  // such as l are replaced whole, and a configured network_access false is forced to true.
  const Case cases[] = {
      {{{"CODEX_CONFIG", "{}"}}, std::nullopt,
       R"(ok {"sandbox_workspace_write":{"network_access":true}})"},
      {{{"CODEX_CONFIG", R"({"sandbox_workspace_write":{"network_access":false},"l":[1]})"},
        {"CODEX_CONFIG", R"({"l":[2]})"}},
       std::nullopt, R"(ok {"l":[2],"sandbox_workspace_write":{"network_access":true}})"},
      {{{"CODEX_CONFIG", "[1]"}}, std::nullopt,
       "Protocol error: CODEX_CONFIG persona value is valid JSON but not an object"},
      {{{"CODEX_CONFIG", "{}"}, {"CODEX_CONFIG", "[1]"}}, std::nullopt,
       "Protocol error: CODEX_CONFIG generated value is valid JSON but not an object"},
      {{{"CODEX_CONFIG", "{"}}, std::nullopt,
       "Protocol error: CODEX_CONFIG persona value is not valid JSON: "},
      {{{"CODEX_CONFIG", "{}"}}, "nope",
       "Protocol error: CODEX_CONFIG in parent environment is not valid JSON: "},
      {{{"CODEX_CONFIG", "{}"}}, "3",
       "Protocol error: CODEX_CONFIG in parent environment is valid JSON but not an object"},
      {{{"CODEX_CONFIG", R"({"sandbox_workspace_write":true})"}}, std::nullopt,
       "Protocol error: CODEX_CONFIG sandbox_workspace_write is not an object (got true); "
       "cannot set network_access=true"},
      {{{"CODEX_CONFIG", "{}"}}, R"({"sandbox_workspace_write":null})",
       "Protocol error: CODEX_CONFIG sandbox_workspace_write is not an object (got null); "
       "cannot set network_access=true"},
  };
  for (const auto& c : cases) {
    auto doc = build_codex_config_env(c.env, c.parent, true);
    // Results are matched by prefix because the parser's own message follows the colon.
    std::string text = doc ? "ok " + doc->value_or("(none)") : doc.error().to_string();
    EXPECT_TRUE(text.starts_with(c.result)) << text;
  }
  // With the network flag off, the builder returns no document and does not reject the non-object
  // [1].
  EXPECT_EQ(build_codex_config_env({{"CODEX_CONFIG", "[1]"}}, std::nullopt, false).value(),
            std::nullopt);
  // A failing document stops the start-up before anything else is decided.
  auto failed = plan_agent_environment("codex", {{"CODEX_CONFIG", "[1]"}}, true, false, {});
  ASSERT_FALSE(failed.has_value());
}

}  // namespace
}  // namespace tavrel::acp
