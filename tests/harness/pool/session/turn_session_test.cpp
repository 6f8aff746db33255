// What a turn does with an existing session: its reasoning effort before a prompt, and the close
// of a managed session before the harness forgets it; against the ACP SDK test agent.
#include <gtest/gtest.h>

#include "harness/pool/pool_fixture.hpp"
#include "pool/session/orv_close.hpp"
#include "pool/session/reasoning.hpp"
#include "sdk_agent.hpp"

namespace tavrel::pool {
namespace {

using namespace test;

// Config options an agent reports for a session before any change: one select option, id effort in
// category thought_level, currently low, with low and high as choices. Each test builds its
// session's reasoning state from this.
const json kEffort = {
    {"configOptions",
     json::array({{{"id", "effort"},
                   {"name", "Effort"},
                   {"category", "thought_level"},
                   {"type", "select"},
                   {"currentValue", "low"},
                   {"options", json::array({{{"value", "low"}, {"name", "Low"}},
                                            {{"value", "high"}, {"name", "High"}}})}}})}};

class TurnSession : public PoolFixture {
 protected:
  // Each call takes new clients from the fixture and an empty channel seed, so no channel names
  // are known; tests then set the reasoning policy on the returned context.
  PromptContext make_context() {
    return PromptContext(make_client(), ChannelInfoResolver(make_client(), ChannelInfoSeed{}),
                         agent_keys->clone(),
                         conversation::Conversations("tavrel-test", std::nullopt));
  }

  // Runs body against a started test agent inside one blocking run, so once with_agent returns,
  // every request the agent received can be read from sdk. The client is shut down after body
  // finishes.
  template <class Body>
  void with_agent(SdkAgent& sdk, Body body) {
    run([&]() -> runtime::awaitable<void> {
      auto [client, init] = co_await sdk.start();
      // Pointing the client at the fixture's bus is what makes records such as
      // reasoning_effort_applied visible through bus.snapshot().
      client.observer = bus;
      OwnedAgent agent(std::move(client), 0, "some-agent", 1, std::nullopt);
      co_await body(agent);
      co_await agent.client.shutdown();
    }());
  }

  observer::ObserverHandle bus = observer::ObserverHandle::in_process();
};

TEST_F(TurnSession, ReasoningNeedsTheSessionsStateAndIsLeftToAManagedAgent) {
  json confirmed = kEffort;
  confirmed["configOptions"][0]["currentValue"] = "high";
  // The test agent answers session/set_config_option with effort high, so the change it is asked
  // for comes back confirmed.
  SdkAgent sdk({"--set-config-option", confirmed.dump()});
  PromptContext context = make_context();
  context.reasoning_policy.by_task.coding = "high";
  context.reasoning_policy.default_effort = "low";
  with_agent(sdk, [&](OwnedAgent& agent) -> runtime::awaitable<void> {
    // A session id with no captured reasoning state fails with a protocol error before any request
    // is sent.
    auto missing = co_await apply_session_reasoning("s-unknown", agent, context,
                                                    core::ReasoningTaskType::Coding);
    SESSION_CO_ASSERT(!missing.has_value());
    EXPECT_EQ(missing.error().to_string(),
              "Protocol error: ACP reasoning configuration was not captured for the session");

    agent.sessions.reasoning.insert_or_assign(
        "peer-session-1", reasoning::SessionReasoning::new_for_agent(kEffort, agent.name).value());
    // With a managed provider the call succeeds yet leaves the effort to the agent; the check
    // below confirms no set_config_option request went out.
    context.managed_provider = true;
    EXPECT_TRUE(co_await apply_session_reasoning("peer-session-1", agent, context,
                                                 core::ReasoningTaskType::Coding));
    EXPECT_TRUE(sdk.params_of("session/set_config_option").empty());

    context.managed_provider = false;
    // Unmanaged now: the policy maps coding to high while the captured value is low, so one
    // request sets effort to high, marks override_active and emits a record naming the config id,
    // value and task type.
    auto applied = co_await apply_session_reasoning("peer-session-1", agent, context,
                                                    core::ReasoningTaskType::Coding);
    if (!applied) ADD_FAILURE() << applied.error().to_string();
    EXPECT_TRUE(agent.sessions.reasoning.at("peer-session-1").override_active);
    const auto applied_records = bus.snapshot();
    SESSION_CO_ASSERT(!applied_records.empty());
    EXPECT_EQ(applied_records.back().kind, "reasoning_effort_applied");
    EXPECT_EQ(applied_records.back().payload,
              (json{{"configId", "effort"}, {"value", "high"}, {"taskType", "coding"}}));
  });
  // Exactly one request in total: the unknown session and the managed call sent none.
  EXPECT_EQ(sdk.params_of("session/set_config_option"),
            (std::vector<json>{
                {{"sessionId", "peer-session-1"}, {"configId", "effort"}, {"value", "high"}}}));
}

TEST_F(TurnSession, AnEffortChangeIsRefusedWhenTheAgentRejectsIgnoresOrOutlastsIt) {
  // Unchanged from kEffort, so the agent's answer still shows low instead of the requested high.
  json unconfirmed = kEffort;  // the agent answers with its effort unchanged
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  // Each case scripts the test agent one way: rejected keeps the agent's code -32000 but replaces
  // its message with a reasoning_effort_rejected text; not confirmed yields code -32602 with
  // reasoning_effort_unavailable; too slow hangs until the 300 ms request timeout set below
  // expires.
  const Case cases[] = {
      {"rejected",
       {"--error", "session/set_config_option", R"({"code":-32000,"message":"no"})"},
       acp::AcpError(acp::AcpError::AgentError{
                         -32000,
                         "reasoning_effort_rejected: Could not apply reasoning effort 'high'. "
                         "Choose a supported effort in the agent settings and send your message "
                         "again"})
           .to_string()},
      {"not confirmed",
       {"--set-config-option", unconfirmed.dump()},
       acp::AcpError(acp::AcpError::AgentError{
                         -32602,
                         "reasoning_effort_unavailable: The adapter did not confirm the requested "
                         "reasoning effort. Correct reasoning effort in the agent settings and "
                         "send your message again"})
           .to_string()},
      {"too slow",
       {"--hang", "session/set_config_option"},
       acp::AcpError(acp::AcpError::Timeout{300ms}).to_string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent per case keeps the request count below to that case alone.
    SdkAgent sdk(c.args);
    PromptContext context = make_context();
    context.reasoning_policy.by_task.coding = "high";
    context.reasoning_policy.default_effort = "low";
    with_agent(sdk, [&](OwnedAgent& agent) -> runtime::awaitable<void> {
      agent.sessions.reasoning.insert_or_assign(
          "peer-session-1",
          reasoning::SessionReasoning::new_for_agent(kEffort, agent.name).value());
      const reasoning::ApplyOptions options{.request_timeout = 300ms};
      auto applied = co_await apply_session_reasoning("peer-session-1", agent, context,
                                                      core::ReasoningTaskType::Coding, options);
      SESSION_CO_ASSERT(!applied.has_value());
      EXPECT_EQ(applied.error().to_string(), c.error);
      // No failure leaves the override marked active.
      EXPECT_FALSE(agent.sessions.reasoning.at("peer-session-1").override_active);
    });
    // One request per case: a refused, unconfirmed or timed-out change is not retried.
    EXPECT_EQ(sdk.params_of("session/set_config_option").size(), 1u);
  }
}

TEST_F(TurnSession, ClosingAManagedSessionForgetsTheChannelWhateverTheAgentAnswers) {
  // The same method name scripts the agent's answer and reads back what was sent.
  const std::string close(kSessionCloseMethod);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool has_session;
    std::string error;  // empty: success
  };
  const std::string mismatch = "Protocol error: " + std::string(kCloseMismatch);
  // Only an exact answer passes: closed must be the boolean true and sessionId must name the
  // closed session; a false, a string, a missing id or another id each give the mismatch error.
  // With no session nothing is sent and the call succeeds; an agent with no scripted answer
  // refuses the method with -32601.
  const Case cases[] = {
      {"no session", {}, false, ""},
      {"closed", {"--answer", close, R"({"sessionId":"peer-session-1","closed":true})"}, true, ""},
      {"not closed",
       {"--answer", close, R"({"sessionId":"peer-session-1","closed":false})"},
       true,
       mismatch},
      {"closed as a text",
       {"--answer", close, R"({"sessionId":"peer-session-1","closed":"true"})"},
       true,
       mismatch},
      {"no session id", {"--answer", close, R"({"closed":true})"}, true, mismatch},
      {"another session",
       {"--answer", close, R"({"sessionId":"peer-session-2","closed":true})"},
       true,
       mismatch},
      {"refused by an agent without the method", {}, true, "AgentError -32601"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SdkAgent sdk(c.args);
    with_agent(sdk, [&](OwnedAgent& agent) -> runtime::awaitable<void> {
      // Grant expiry and turn count are set even without a session, so the checks below show both
      // are cleared in every case.
      if (c.has_session) agent.sessions.sessions[kChannel] = "peer-session-1";
      agent.sessions.grant_expiry[kChannel] = std::chrono::system_clock::now();
      agent.sessions.turn_counts[kChannel] = 4;
      auto closed = co_await close_orv_session_before_invalidation(agent, kChannel);
      EXPECT_EQ(closed.has_value(), c.error.empty());
      // The refusal case is matched on its error code rather than on its text.
      if (!closed && c.error == "AgentError -32601") {
        const auto* refusal = closed.error().get_if<acp::AcpError::AgentError>();
        SESSION_CO_ASSERT(refusal != nullptr);
        EXPECT_EQ(refusal->code, -32601);
      } else if (!closed) {
        EXPECT_EQ(closed.error().to_string(), c.error);
      }
      // Whether the close succeeds or fails, the channel's session, grant expiry and turn count
      // are all gone afterwards.
      EXPECT_FALSE(agent.sessions.sessions.contains(kChannel));
      EXPECT_FALSE(agent.sessions.grant_expiry.contains(kChannel));
      EXPECT_FALSE(agent.sessions.turn_counts.contains(kChannel));
    });
    const auto sent = sdk.params_of(close);
    if (c.has_session) {
      // The close request carries only the session id.
      EXPECT_EQ(sent, (std::vector<json>{json{{"sessionId", "peer-session-1"}}}));
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

}  // namespace
}  // namespace tavrel::pool
