// Applying the reasoning policy to a session against the scripted test agent: the request it
// sends, its confirmation, and the refusals that send nothing.
#include <gtest/gtest.h>

#include "harness/acp/acp_test_support.hpp"
#include "reasoning/session_reasoning.hpp"

namespace tavrel::reasoning {
namespace {

using nlohmann::json;
using namespace acp::test_support;
using T = core::ReasoningTaskType;

// This fixture owns the runtime on which each test runs its coroutines through block_on.
class ApplyTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{small_runtime()};
};

// Builds a thought_level select option with configId "effort" and the values low, medium and high.
// currentValue is set only when one is given, so nullopt yields a selector that has no current
// effort.
json selector(std::optional<std::string> current) {
  json option = {{"category", "thought_level"},
                 {"configId", "effort"},
                 {"type", "select"},
                 {"options", {{{"value", "low"}}, {{"value", "medium"}}, {{"value", "high"}}}}};
  if (current) option["currentValue"] = *current;
  return option;
}

json selector_config(std::optional<std::string> current) {
  return {{"sessionId", "s"}, {"configOptions", {selector(std::move(current))}}};
}

const json kCodexConfig = {
    {"sessionId", "s"},
    {"models",
     {{"currentModelId", "gpt-5[high]"},
      {"availableModels", {{{"modelId", "gpt-5[low]"}}, {{"modelId", "gpt-5[high]"}}}}}}};

// default_effort applies to any task type, and by_task.coding replaces it for Coding tasks. In the
// Codex test, a Coding task therefore gets "low", and the following Chat has no default of its
// own.
ReasoningPolicy policy(std::optional<std::string> default_effort,
                       std::optional<std::string> coding = std::nullopt) {
  ReasoningPolicy p;
  p.default_effort = std::move(default_effort);
  p.by_task.coding = std::move(coding);
  return p;
}

std::string unavailable(std::string_view why) {
  return "Agent reported error (code -32602): reasoning_effort_unavailable: " + std::string(why) +
         ". Correct reasoning effort in the agent settings and send your message again";
}

std::vector<json> applied_records(const observer::ObserverHandle& bus) {
  std::vector<json> out;
  for (const auto& e : bus.snapshot()) {
    if (e.kind == "reasoning_effort_applied") out.push_back(e.payload);
  }
  return out;
}

// Every case starts at "low" with a default of "high" for a Chat task, so apply sends exactly one
// session/set_config_option. The answer decides the outcome: an answer without configOptions, or
// one showing "high", counts as confirmed. One still showing "low" fails as not confirmed. A
// JSON-RPC error becomes reasoning_effort_rejected, and the agent's code is kept.
TEST_F(ApplyTest, AConfigOptionChangeIsSentAndConfirmed) {
  struct Case {
    const char* name;
    json answer;
    std::string error;  // empty: confirmed
  };
  const std::vector<Case> cases = {
      {"an answer without configOptions", answer(0, json::object()), ""},
      {"an answer showing the new effort", answer(0, {{"configOptions", {selector("high")}}}), ""},
      {"an answer still showing the old effort", answer(0, {{"configOptions", {selector("low")}}}),
       unavailable(reason::kNotConfirmed)},
      {"a refused change",
       {{"id", 0}, {"jsonrpc", "2.0"}, {"error", {{"code", -32000}, {"message", "nope"}}}},
       "Agent reported error (code -32000): reasoning_effort_rejected: Could not apply reasoning "
       "effort 'high'. Choose a supported effort in the agent settings and send your message "
       "again"},
  };
  for (const auto& c : cases) {
    ScriptedAgent agent(json::array({{{"read", 1}}, {{"send", c.answer}}}));
    auto bus = observer::ObserverHandle::in_process();
    rt.block_on([&]() -> runtime::awaitable<void> {
      auto client = co_await agent.start();
      client.observer = bus;
      auto state = SessionReasoning::new_for_agent(selector_config("low"), "agent");
      CO_ASSERT(state.has_value());
      auto applied = co_await state->apply(client, "s", policy("high"), T::Chat);
      if (c.error.empty()) {
        if (!applied) ADD_FAILURE() << c.name << ": " << applied.error().to_string();
        // After a success the stored configuration holds "high", even when the answer carried no
        // configOptions at all.
        EXPECT_EQ(state->configuration["configOptions"][0]["currentValue"], "high") << c.name;
        // The effort came from the default rather than a per-task entry, so no override is
        // recorded.
        EXPECT_FALSE(state->override_active);
      } else {
        CO_ASSERT(!applied.has_value());
        EXPECT_EQ(applied.error().to_string(), c.error) << c.name;
      }
      co_await client.shutdown();
    }());
    const auto received = agent.received();
    ASSERT_EQ(received.size(), 1u) << c.name;
    EXPECT_EQ(received[0]["method"], "session/set_config_option");
    EXPECT_EQ(received[0]["params"],
              (json{{"configId", "effort"}, {"sessionId", "s"}, {"value", "high"}}));
    std::vector<json> expected_records;
    if (c.error.empty()) {
      expected_records.push_back({{"configId", "effort"}, {"taskType", "chat"}, {"value", "high"}});
    }
    EXPECT_EQ(applied_records(bus), expected_records) << c.name;
  }
}

// Under the Codex adapter, effort is changed with session/set_model to the variant id. The Coding
// task switches to "gpt-5[low]" and sets override_active. The following Chat has no effort of its
// own, so it returns to restore_effort "high" and clears the override. Both records name configId
// "reasoning_effort".
TEST_F(ApplyTest, TheCodexAdapterSwitchesToTheEffortVariantAndBack) {
  ScriptedAgent agent(json::array({
      {{"read", 1}},
      {{"send", answer(0, nullptr)}},
      {{"read", 1}},
      {{"send", answer(1, nullptr)}},
  }));
  auto bus = observer::ObserverHandle::in_process();
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start();
    client.observer = bus;
    auto state = SessionReasoning::new_for_agent(kCodexConfig, kCodexAdapterName);
    CO_ASSERT(state.has_value());
    EXPECT_EQ(state->restore_effort, "high");
    // A coding task with its own effort, then a chat without one: back to the effort before.
    CO_ASSERT(co_await state->apply(client, "s", policy(std::nullopt, "low"), T::Coding));
    EXPECT_TRUE(state->override_active);
    EXPECT_EQ(state->configuration["models"]["currentModelId"], "gpt-5[low]");
    CO_ASSERT(co_await state->apply(client, "s", policy(std::nullopt, "low"), T::Chat));
    EXPECT_FALSE(state->override_active);
    EXPECT_EQ(state->configuration["models"]["currentModelId"], "gpt-5[high]");
    // Switching variants rewrites only currentModelId, and both available models stay listed.
    EXPECT_EQ(state->configuration["models"]["availableModels"].size(), 2u);
    co_await client.shutdown();
  }());
  const auto received = agent.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["method"], "session/set_model");
  EXPECT_EQ(received[0]["params"], (json{{"modelId", "gpt-5[low]"}, {"sessionId", "s"}}));
  EXPECT_EQ(received[1]["params"], (json{{"modelId", "gpt-5[high]"}, {"sessionId", "s"}}));
  EXPECT_EQ(applied_records(bus),
            (std::vector<json>{
                {{"configId", "reasoning_effort"}, {"taskType", "coding"}, {"value", "low"}},
                {{"configId", "reasoning_effort"}, {"taskType", "chat"}, {"value", "high"}}}));
}

// The agent reads the request and never answers. With request_timeout at 150ms, apply fails with a
// timeout whose text carries that duration.
TEST_F(ApplyTest, AnUnansweredChangeTimesOut) {
  ScriptedAgent agent(json::array({{{"read", 1}}}));
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start();
    auto state = SessionReasoning::new_for_agent(selector_config("low"), "agent");
    CO_ASSERT(state.has_value());
    ApplyOptions options;
    options.request_timeout = 150ms;
    auto applied = co_await state->apply(client, "s", policy("high"), T::Chat, options);
    CO_ASSERT(!applied.has_value());
    EXPECT_EQ(applied.error().to_string(),
              "Request timeout \u2014 agent did not respond within 150ms");
    co_await client.shutdown();
  }());
}

// In every case apply decides without sending anything. A matching override succeeds and still
// sets override_active. A matching default clears it. A per-task effort with no control fails,
// while a default with no control quietly succeeds. Leaving an override with no current or default
// effort to return to fails with kNoDefault and keeps the flag. An effort the model lacks fails
// and lists the values that are available.
TEST_F(ApplyTest, DecisionsThatSendNothing) {
  struct Case {
    const char* name;
    json configuration;
    ReasoningPolicy policy;
    T task;
    bool override_active_before;
    std::string error;  // empty: success
    bool override_active_after;
  };
  const std::vector<Case> cases = {
      {"override equal to the current effort", selector_config("medium"),
       policy(std::nullopt, "medium"), T::Coding, false, "", true},
      {"default equal to the current effort", selector_config("medium"), policy("medium"),
       T::Coding, true, "", false},
      {"nothing wanted", selector_config(std::nullopt), policy(std::nullopt), T::Chat, false, "",
       false},
      {"nothing wanted after an override", selector_config(std::nullopt), policy(std::nullopt),
       T::Chat, true, unavailable(reason::kNoDefault), true},
      {"no control, no override", json{{"sessionId", "s"}}, policy("high"), T::Chat, false, "",
       false},
      {"no control for an override", json{{"sessionId", "s"}}, policy("high", "low"), T::Coding,
       false, unavailable(reason::kNoPerTaskEffort), false},
      {"an effort the model lacks", selector_config("low"), policy("max"), T::Chat, false,
       unavailable("The configured reasoning effort 'max' is unavailable for the current model "
                   "(available: low, medium, high)"),
       false},
      {"an override with nothing to return to", selector_config(std::nullopt),
       policy(std::nullopt, "high"), T::Coding, false, unavailable(reason::kNoDefault), false},
  };
  for (const auto& c : cases) {
    ScriptedAgent agent(json::array());
    rt.block_on([&]() -> runtime::awaitable<void> {
      auto client = co_await agent.start();
      auto state = SessionReasoning::new_for_agent(c.configuration, "agent");
      CO_ASSERT(state.has_value());
      state->override_active = c.override_active_before;
      auto applied = co_await state->apply(client, "s", c.policy, c.task);
      EXPECT_EQ(applied ? std::string() : applied.error().to_string(), c.error) << c.name;
      EXPECT_EQ(state->override_active, c.override_active_after) << c.name;
      co_await client.shutdown();
    }());
    EXPECT_TRUE(agent.received().empty()) << c.name;
  }
}

// client.session_config holds a configuration the agent reported, keyed by session id. apply
// consumes it in both runs, but merges it into the state only when it was reported for "s". The
// extra field "x" shows which configuration ended up stored.
TEST_F(ApplyTest, TheReportedConfigurationOfTheSessionIsTakenFirst) {
  for (const std::string reported_for : {"s", "other"}) {
    ScriptedAgent agent(json::array());
    rt.block_on([&]() -> runtime::awaitable<void> {
      auto client = co_await agent.start();
      json reported = selector("low");
      reported["x"] = 1;
      client.session_config.emplace(reported_for, json{{"configOptions", {reported}}});
      auto state = SessionReasoning::new_for_agent(selector_config("low"), "agent");
      CO_ASSERT(state.has_value());
      CO_ASSERT(co_await state->apply(client, "s", policy("low"), T::Chat));
      EXPECT_FALSE(client.session_config.has_value());
      EXPECT_EQ(state->configuration["configOptions"][0].contains("x"), reported_for == "s");
      co_await client.shutdown();
    }());
  }
}

}  // namespace
}  // namespace tavrel::reasoning
