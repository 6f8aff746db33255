/*
 * Tests how build_prompt_context turns a configuration and start-up inputs into a PromptContext.
 * The fixture supplies a configuration, an environment lookup that reads only from a given map, a
 * fixed working directory and a semantic router. The first test traces each built field back to
 * the input it came from. The second covers inputs that are dropped or overridden. The last checks
 * the contained root taken from the environment: which values are accepted, which are refused with
 * a message, and that none of them creates a directory.
 */
#include "pool/context/prompt_context.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base_prompt/base_prompt.hpp"
#include "harness/pool/pool_fixture.hpp"
#include "semantic_router.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::pool::test {
namespace {

class PromptContextBuild : public PoolFixture {
 protected:
  // Clones the fixture's agent keys, so each test gets its own configuration to change without
  // touching the others.
  config::Config config() {
    config::Config c(agent_keys->clone());
    c.relay_url = kRelayUrl;
    // The command has a directory, a space and an extension; the expected agent_identity further
    // down is derived from it.
    c.agent_command = "/usr/local/bin/Claude Code.exe";
    return c;
  }
  // getenv captures the map by value, so the lambda stays valid after this call returns, and it
  // never reads the real process environment; an unset name yields nullopt. current_dir is fixed
  // to /srv/agent unless a test replaces it.
  PromptContextInputs inputs(std::map<std::string, std::string> env = {}) {
    PromptContextInputs in{make_client(), make_client()};
    in.getenv = [env](const char* name) -> std::optional<std::string> {
      auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    in.current_dir = [] { return std::optional<std::filesystem::path>("/srv/agent"); };
    return in;
  }
  // The key, URL and model are placeholders, since the tests only check whether the router is kept
  // or dropped.
  std::shared_ptr<const semantic_router::SemanticRouter> router() {
    semantic_router::RouterConfig rc;
    rc.api_key = base::SecretString("k");
    rc.request_url = "https://router.test/v1";
    rc.model = "m";
    return std::make_shared<const semantic_router::SemanticRouter>(std::move(rc), nullptr);
  }
};

TEST_F(PromptContextBuild, ValuesComeFromTheConfigurationAndStartUp) {
  auto c = config();
  c.idle_timeout_secs = 30;
  c.max_turn_duration_secs = 600;
  c.turn_liveness_secs = 0;
  c.dedup = config::DedupMode::Drop;
  c.respond_to = config::RespondTo::Anyone;
  c.reasoning.default_effort = "high";
  c.base_prompt = "from the file";
  c.context_message_limit = 7;
  auto in = inputs();
  // Sixty-four upper-case hex letters form a valid key; the check on owner_pubkey below expects
  // the same key in lower case.
  in.owner = std::string(64, 'A');  // either letter case
  in.semantic_router = router();
  auto built = build_prompt_context(c, std::move(in));
  ASSERT_TRUE(built.has_value()) << built.error();
  const PromptContext& p = **built;
  EXPECT_EQ(p.idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(p.max_turn_duration, std::chrono::seconds(600));
  // A liveness of zero seconds is kept as zero rather than rejected.
  EXPECT_EQ(p.turn_liveness_interval, std::chrono::seconds(0));
  EXPECT_EQ(p.dedup_mode, config::DedupMode::Drop);
  // RespondTo::Anyone clears agent_audience; the default configuration in the next test leaves it
  // set.
  EXPECT_FALSE(p.agent_audience);
  EXPECT_EQ(p.reasoning_policy.default_effort, "high");
  EXPECT_TRUE(p.semantic_router);
  EXPECT_EQ(p.base_prompt, "from the file");
  EXPECT_EQ(p.working_dir, "/srv/agent");
  // The injected environment has no TAVREL_ACP_CONTAINED_ROOT, so no contained root is set.
  EXPECT_EQ(p.contained_root, std::nullopt);
  EXPECT_EQ(p.context_message_limit, 7u);
  EXPECT_EQ(p.agent_identity, "claude-code");
  // The conversation store keys saved histories by the agent's key, not by its command.
  EXPECT_EQ(p.conversations.agent_identity(), agent_keys->public_key().to_hex());
  EXPECT_EQ(p.relay_url, kRelayUrl);
  EXPECT_EQ(p.keys.public_key(), agent_keys->public_key());
  ASSERT_TRUE(p.owner_pubkey);
  EXPECT_EQ(p.owner_pubkey->to_hex(), std::string(64, 'a'));
  EXPECT_EQ(p.process_grant, nullptr);
}

TEST_F(PromptContextBuild, EdgeCasesOfTheStartUpState) {
  {
    SCOPED_TRACE("no base prompt wins over a base prompt file; a bad owner is left out");
    auto c = config();
    c.no_base_prompt = true;
    c.base_prompt = "file";
    auto in = inputs();
    in.owner = "not-a-key";
    // A current-directory lookup that fails makes working_dir fall back to "/".
    in.current_dir = [] { return std::optional<std::filesystem::path>(); };
    auto built = build_prompt_context(c, std::move(in));
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ((*built)->base_prompt, std::nullopt);
    EXPECT_EQ((*built)->owner_pubkey, std::nullopt);
    EXPECT_EQ((*built)->working_dir, "/") << "an unreadable directory";
    EXPECT_TRUE((*built)->agent_audience);
  }
  {
    SCOPED_TRACE("the built-in base prompt of the run-frame runtime");
    auto in = inputs();
    // The configuration has no base prompt, so the compiled prompt of the given runtime is used.
    in.run_frame_runtime = run_progress::AgentRuntime::TavrelHosted;
    auto built = build_prompt_context(config(), std::move(in));
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ((*built)->base_prompt,
              std::string(base_prompt::compiled(run_progress::AgentRuntime::TavrelHosted)));
  }
  {
    SCOPED_TRACE("a managed provider: no router, no reasoning policy");
    auto c = config();
    c.reasoning.default_effort = "high";
    c.reasoning.by_task.plan = "max";
    auto in = inputs();
    // A managed provider discards the router and the reasoning settings even when both are
    // supplied.
    in.managed_provider = true;
    in.semantic_router = router();
    auto built = build_prompt_context(c, std::move(in));
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ((*built)->semantic_router, nullptr);
    EXPECT_EQ((*built)->reasoning_policy, reasoning::ReasoningPolicy{});
    EXPECT_TRUE((*built)->managed_provider);
  }
}

TEST_F(PromptContextBuild, TheContainedRootIsCheckedAtStartUp) {
  tavrel::test::TempDir tmp{"tavrel-root"};
  std::filesystem::create_directory(tmp / "shared");
  // Mode 01777 is world-writable with the sticky bit, the case the root check refuses.
  ASSERT_EQ(::chmod((tmp / "shared").c_str(), 01777), 0);
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> root;  // when accepted
    std::string error;                // when refused: a part of the text
  };
  // Unset and empty both mean no root. A missing absolute path is accepted as it is. A relative
  // path, the file system root and a sticky directory are refused, and each case names a fragment
  // the error text must contain.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {"", std::nullopt, ""},
      {(tmp / "later").string(), (tmp / "later").string(), ""},
      {"relative/dir", std::nullopt, "TAVREL_ACP_CONTAINED_ROOT must be an absolute path"},
      {"/", std::nullopt, "TAVREL_ACP_CONTAINED_ROOT: the contained root \"/\" is the file"},
      {(tmp / "shared").string(), std::nullopt, "has the sticky bit set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    std::map<std::string, std::string> env;
    if (c.value) env["TAVREL_ACP_CONTAINED_ROOT"] = *c.value;
    auto built = build_prompt_context(config(), inputs(env));
    // An empty error field marks a case that must be accepted.
    if (!c.error.empty()) {
      ASSERT_FALSE(built.has_value());
      EXPECT_NE(built.error().find(c.error), std::string::npos) << built.error();
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ((*built)->contained_root, c.root);
  }
  // The accepted path tmp/later must still not exist, which shows the check does not create it.
  EXPECT_FALSE(std::filesystem::exists(tmp / "later")) << "start-up creates nothing";
}

}  // namespace
}  // namespace tavrel::pool::test
