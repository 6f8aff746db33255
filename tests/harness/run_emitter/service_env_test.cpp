// The service as the environment sets it up, and the run title.
#include <gtest/gtest.h>

#include <map>

#include "base/utf8.hpp"

#include "harness/run_emitter/run_emitter_fixture.hpp"

namespace tavrel::run_emitter::test {
namespace {

using Env = std::map<std::string, std::string>;

EnvReader reader(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

class ServiceEnv : public RunFixture {
 protected:
  std::shared_ptr<RunProgressService> from(const Env& env, std::string url = "wss://relay.test:443/x") {
    auto [tx, rx] = runtime::channel<relay::RelayCommand>(4);
    return RunProgressService::from_env(relay::RelayEventPublisher(std::move(tx)),
                                        agent_keys->clone(), url, reader(env));
  }
};

TEST_F(ServiceEnv, SwitchReadsOnlyTheFourOffWordsTrimmedInAnyCase) {
  for (const auto* off : {" OFF ", "0", "no", "False"}) {
    logs.clear();
    EXPECT_EQ(from({{"TAVREL_ACP_RUN_PROGRESS", off}}), nullptr) << off;
    EXPECT_TRUE(logs.contains(Level::kInfo, "run_progress",
                              "run progress is off (TAVREL_ACP_RUN_PROGRESS)"));
  }
  for (const auto* on : {"disabled", "", "1", "of f"}) {
    EXPECT_NE(from({{"TAVREL_ACP_RUN_PROGRESS", on}}), nullptr) << on;
  }
  EXPECT_NE(from({}), nullptr);
}

TEST_F(ServiceEnv, StepBudgetSettings) {
  const std::string burst_warning =
      "TAVREL_ACP_RUN_PROGRESS_STEP_BURST is not a number in range; using the default";
  const std::string interval_warning =
      "TAVREL_ACP_RUN_PROGRESS_STEP_INTERVAL_MS is not a number in range; using the default";
  struct Case {
    std::optional<std::string> burst, interval;
    std::uint32_t want_burst;
    std::uint64_t want_interval;
    bool burst_warns, interval_warns;
  };
  const std::vector<Case> cases = {
      {"0", std::nullopt, 6, 4000, true, false},
      {"1001", std::nullopt, 6, 4000, true, false},
      {"six", std::nullopt, 6, 4000, true, false},
      {"-3", std::nullopt, 6, 4000, true, false},
      {"++12", std::nullopt, 6, 4000, true, false},
      {"+12", std::nullopt, 12, 4000, false, false},
      {" 1000 ", "600000", 1000, 600000, false, false},
      {"", "", 6, 4000, false, false},
      {"1", "99", 1, 4000, false, true},
      {"12x", "100", 6, 100, true, false},
      {"99999999999999999999999", "600001", 6, 4000, true, true},
  };
  for (const auto& c : cases) {
    logs.clear();
    Env env;
    if (c.burst) env["TAVREL_ACP_RUN_PROGRESS_STEP_BURST"] = *c.burst;
    if (c.interval) env["TAVREL_ACP_RUN_PROGRESS_STEP_INTERVAL_MS"] = *c.interval;
    const auto s = from(env);
    ASSERT_NE(s, nullptr);
    const std::string label = c.burst.value_or("-") + " / " + c.interval.value_or("-");
    EXPECT_EQ(s->budget.burst, c.want_burst) << label;
    EXPECT_EQ(s->budget.tokens, c.want_burst) << label;  // starts full
    EXPECT_EQ(s->budget.interval_ms, c.want_interval) << label;
    EXPECT_EQ(logs.contains(Level::kWarn, "run_progress", burst_warning), c.burst_warns) << label;
    EXPECT_EQ(logs.contains(Level::kWarn, "run_progress", interval_warning), c.interval_warns)
        << label;
  }
}

TEST_F(ServiceEnv, RuntimeNameJournalDirectoryAndRelayHost) {
  using run_progress::AgentRuntime;
  EXPECT_EQ(from({})->runtime, AgentRuntime::TavrelDesktop);
  EXPECT_EQ(from({{"TAVREL_SHELL_DEFAULT_TIMEOUT_MS", ""}})->runtime, AgentRuntime::TavrelHosted);
  EXPECT_EQ(from({{"TAVREL_ACP_RUN_RUNTIME", " mcp "}, {"TAVREL_SHELL_DEFAULT_TIMEOUT_MS", "5"}})
                ->runtime,
            AgentRuntime::Mcp);
  EXPECT_EQ(from({{"TAVREL_ACP_RUN_RUNTIME", "MCP"}})->runtime, AgentRuntime::TavrelDesktop);

  const auto plain = from({});
  EXPECT_EQ(plain->agent_id, agent_keys->public_key().to_hex());
  EXPECT_EQ(plain->display_name, plain->agent_id.substr(0, 8));
  EXPECT_EQ(plain->journal_dir, std::nullopt);
  EXPECT_EQ(plain->relay_host, "relay.test");
  EXPECT_EQ(from({{"TAVREL_ACP_DISPLAY_NAME", "  Scout\tBot "}})->display_name, "Scout Bot");
  EXPECT_EQ(base::utf8_char_count(
                from({{"TAVREL_ACP_DISPLAY_NAME", std::string(100, 'n')}})->display_name),
            64u);

  EXPECT_EQ(from({{"HOME", "/h"}, {"USERPROFILE", "/u"}})->journal_dir,
            std::filesystem::path("/h/.tavrel/runs"));
  EXPECT_EQ(from({{"USERPROFILE", "/u"}})->journal_dir, std::filesystem::path("/u/.tavrel/runs"));
  // An empty HOME means no journal, without falling back.
  EXPECT_EQ(from({{"HOME", ""}, {"USERPROFILE", "/u"}})->journal_dir, std::nullopt);

  EXPECT_EQ(from({}, "not a url")->relay_host, "");
  EXPECT_EQ(from({}, "foo:opaque")->relay_host, "");
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(RunTitle, MentionOfTheAgentIsTakenOffTheFront) {
  struct Case {
    std::string request, name, title;
  };
  const std::vector<Case> cases = {
      {"@scout, please fix the build", "Scout", "Please fix the build"},
      {"@Scout — @scout: deploy it", "Scout", "Deploy it"},
      {"@scouting hi", "Scout", "@scouting hi"},
      {"@scout_2 hi", "Scout", "@scout_2 hi"},
      {"@scout", "Scout", "@scout"},
      {"@scout ,- ", "Scout", "@scout ,-"},
      {"hello @scout", "Scout", "Hello @scout"},
      {"@ hi", "", "@ hi"},  // a one-byte mention is never taken off
      {"@émile, ça va", "Émile", "Ça va"},
      {"ßig", "x", "SSig"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_title(c.request, c.name), c.title) << c.request;
  }
  const std::string long_title = run_title("@x " + repeat("fix it ", 30), "x");
  EXPECT_TRUE(long_title.starts_with("Fix it fix it")) << long_title;
  EXPECT_TRUE(long_title.ends_with("\u2026")) << long_title;
  EXPECT_LE(base::utf8_char_count(long_title), 120u);
}

}  // namespace
}  // namespace tavrel::run_emitter::test
