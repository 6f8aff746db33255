// Turns against real peers: the agent built on the reference ACP SDK runs a whole turn, takes a
// steer and is cancelled; the real Claude Code adapter, offline, opens a session whose models
// and modes the catalogue readers understand. Node and tests/peers/node_modules are required:
// without them these tests fail.
#include <gtest/gtest.h>

#include <filesystem>

#include "acp/client.hpp"
#include "acp_test_support.hpp"
#include "harness/config/env_guard.hpp"
#include "reasoning/session_reasoning.hpp"
#include "runtime/time.hpp"
#include "support/paths.hpp"
#include "support/processes.hpp"
#include "support/peers_installed.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::acp {
namespace {

using nlohmann::json;
using namespace test_support;

using test::peers_installed;

// Used both as the idle limit and as the hard deadline for the turns against the real agents.
constexpr auto kTurnBound = std::chrono::seconds(30);

class TurnInteropTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{small_runtime()};
};

TEST_F(TurnInteropTest, SdkAgentRunsASteeredTurnAndACancelledOne) {
  // Fails outright instead of skipping when Node or the installed peers are missing.
  ASSERT_TRUE(peers_installed());
  test::TempDir work("tavrel-acp-work");
  auto [tx, rx] = runtime::channel<pool::SteerRequest>(pool::kSteerChannelCapacity);
  auto [ack_tx, ack_rx] = runtime::oneshot<pool::SteerAck>();
  pool::SteerRequest steer_request;
  steer_request.text = {"also check the tests"};
  steer_request.event = queue::BatchEvent{};
  steer_request.event->event.content = "steered";
  steer_request.reply = std::move(ack_tx);
  // Queued before the client starts, but no receiver is installed until the second turn, so the
  // first turn leaves it waiting in the channel.
  ASSERT_TRUE(tx.try_send(std::move(steer_request)).has_value());

  rt.block_on([&]() -> runtime::awaitable<void> {
    // The --steering flag is expected to make the agent advertise steering, which the client must
    // record during initialize.
    std::vector<std::string> args = {(test::peers_dir() / "acp_agent.mjs").string(), "--steering"};
    auto started = co_await AcpClient::spawn_with_process_group("node", std::move(args), {}, false,
                                                                true, false, peer_limits());
    if (!started) ADD_FAILURE() << "cannot start node: " << started.error().to_string();
    CO_ASSERT(started.has_value());
    AcpClient& client = *started;
    CO_ASSERT(co_await client.initialize());
    CO_ASSERT(client.steering_supported);
    auto session = co_await client.session_new_in_conversation(
        work.path().string(), {}, {}, std::nullopt, std::nullopt, std::nullopt);
    if (!session) ADD_FAILURE() << session.error().to_string();
    CO_ASSERT(session.has_value());
    EXPECT_EQ(session->session_id, "peer-session-1");

    // A whole turn: streamed chunks and a tool call, end_turn.
    const std::vector<std::string> hello = {"hello"};
    auto stopped = co_await client.session_prompt_blocks_with_idle_timeout(
        session->session_id, hello, kTurnBound, kTurnBound);
    if (!stopped) ADD_FAILURE() << stopped.error().to_string();
    CO_ASSERT(stopped.has_value());
    EXPECT_EQ(*stopped, StopReason::EndTurn);
    EXPECT_EQ(client.take_turn_message().value(), "Done.");
    // Only the tool call of this turn appears in the recent tools.
    EXPECT_EQ(client.recent_tools(), std::vector<std::string>{"Edit file"});

    // A turn that waits: a steer goes in, the idle limit ends the wait, the cancellation ends
    // the turn.
    client.install_steer_rx(std::move(rx));
    const std::vector<std::string> wait = {"wait"};
    auto idle = co_await client.session_prompt_blocks_with_idle_timeout(session->session_id, wait,
                                                                        300ms, kTurnBound);
    // An idle timeout leaves the prompt pending, so the cancellation below can end it.
    CO_ASSERT(!idle.has_value());
    EXPECT_TRUE(idle.error().is<AcpError::IdleTimeout>()) << idle.error().to_string();
    // Cancelling the pending prompt settles the turn with the Cancelled stop reason.
    auto cancelled = co_await client.cancel_with_cleanup(session->session_id);
    if (!cancelled) ADD_FAILURE() << cancelled.error().to_string();
    CO_ASSERT(cancelled.has_value());
    EXPECT_EQ(*cancelled, StopReason::Cancelled);
    EXPECT_EQ(client.take_turn_message().value(), "Waiting.");
    // The steer went in during the waiting turn, so its event is withheld.
    CO_ASSERT(client.withheld_events.size() == 1u);
    EXPECT_EQ(client.withheld_events[0].event.content, "steered");
    // Released before shutdown, which closes the steer channel.
    client.clear_steer_rx();
    co_await client.shutdown();
  }());
  // Read after block_on has returned, when the client has answered or dropped the steer's reply.
  auto ack = ack_rx.try_recv();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->debug_text(), "Success");
}

TEST_F(TurnInteropTest, ClaudeCodeAdapterOffersItsModelsAndModesOffline) {
  ASSERT_TRUE(peers_installed());
  test::TempDir home("tavrel-acp-home");
  test::TempDir work("tavrel-acp-work");
  test::EnvGuard env;
  // HOME points at an empty temporary directory so that no user settings or credentials are found;
  // the guard restores the environment when the test ends.
  env.set("HOME", home.path().string());
  // No credentials; and no IS_SANDBOX, with which the adapter asks its CLI to skip permission
  // checks, which the CLI refuses to do for root (as the tests may run).
  for (const char* name :
       {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CONFIG_DIR", "XDG_CONFIG_HOME",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_TELEMETRY", "IS_SANDBOX"}) {
    env.unset(name);
  }
  // Passed only to the adapter's environment to keep it from making non-essential network calls.
  const std::vector<config::EnvEntry> offline = {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                                 {"DISABLE_TELEMETRY", "1"}};
  const std::string program =
      (test::peers_dir() / "node_modules" / ".bin" / "claude-code-acp").string();
  rt.block_on([&]() -> runtime::awaitable<void> {
    const std::vector<std::string> no_args;
    auto client = co_await AcpClient::spawn_with_process_group(program, no_args, offline, false,
                                                               true, false, peer_limits());
    if (!client) ADD_FAILURE() << client.error().to_string();
    CO_ASSERT(client.has_value());
    // Taken now, because the client starts the adapter in its own process group; the group is
    // checked again after shutdown.
    const pid_t group = *client->process_id();
    auto init = co_await client->initialize();
    if (!init) ADD_FAILURE() << init.error().to_string();
    CO_ASSERT(init.has_value());
    // The agent's own name from the initialize answer, which the reasoning readers take as input.
    const std::string agent_name = (*init)["agentInfo"]["name"].get<std::string>();

    auto session = co_await client->session_new_in_conversation(
        work.path().string(), {}, {}, std::nullopt, std::nullopt, std::nullopt);
    if (!session) ADD_FAILURE() << session.error().to_string();
    CO_ASSERT(session.has_value());
    EXPECT_FALSE(session->session_id.empty());
    const json& result = session->result;
    EXPECT_TRUE(result["modes"]["availableModes"].is_array());

    const auto selectors = extract_model_config_options(result);
    const auto state = extract_model_state(result);
    CO_ASSERT(state.has_value());
    std::vector<std::string> offered;
    for (const auto& model : (*state)["availableModels"]) {
      offered.push_back(model["modelId"].get<std::string>());
    }
    EXPECT_FALSE(offered.empty());
    // Each offered model must be found by every reader: the catalogue check, the model-switch
    // method and the reasoning support.
    for (const auto& id : offered) {
      EXPECT_TRUE(model_in_catalog(selectors, state, id)) << id;
      EXPECT_TRUE(resolve_model_switch_method(result, id).has_value()) << id;
      EXPECT_TRUE(reasoning::offers_model(result, id)) << id;
    }
    EXPECT_FALSE(model_in_catalog(selectors, state, "no-such-model"));
    // The default model found by discovery must match the session's current model.
    EXPECT_EQ(reasoning::discovery_default_model(result, agent_name),
              (*state)["currentModelId"].get<std::string>());
    auto reasoning = reasoning::SessionReasoning::new_for_agent(result, agent_name);
    // A failure here is reported but does not stop the test.
    if (!reasoning) ADD_FAILURE() << reasoning.error().to_string();

    co_await client->shutdown();
    // Polls every 2ms, up to about 5s in all (2500 × 2ms), until no member of the adapter's
    // process group is still alive.
    for (int i = 0; i < 2500 && !test::live_group_members(group).empty(); ++i) {
      co_await runtime::sleep(2ms);
    }
    EXPECT_TRUE(test::live_group_members(group).empty());
  }());
}

}  // namespace
}  // namespace tavrel::acp
