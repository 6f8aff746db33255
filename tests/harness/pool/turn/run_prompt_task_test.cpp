// Whole turns in one process: `run_prompt_task` against the Node test relay (HTTP with NIP-98),
// the ACP SDK test agent, and nostr-tools checking what the relay stored: a channel batch, a
// direct message and a heartbeat turn with its prompt text, each from the batch to the agent
// handed back.
#include "pool/turn/run_prompt_task.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "harness/pool/posts/posts_fixture.hpp"
#include "harness/pool/session/sdk_agent.hpp"
#include "http/client.hpp"
#include "support/node_peer.hpp"
#include "support/node_relay.hpp"

namespace tavrel::pool::test {
namespace {

// Seeded in SetUp as a direct chat, next to kChannel as a stream channel.
const base::Uuid kDm = *base::Uuid::parse("33333333-4444-4555-8666-777777777777");

// Reads the relay's store as one JSON event per line and skips blank lines; if the file cannot be
// opened, getline fails at once and the list is empty.
std::vector<json> stored_events(const std::filesystem::path& store) {
  std::vector<json> out;
  std::ifstream in(store);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

// The turn's detached posts (the metric, reactions) reach the relay a little after its result;
// this waits for them within a bound.
bool eventually(const std::function<bool()>& seen) {
  // Polls every 5 ms for up to 10 s; on timeout it returns false instead of failing, so the
  // caller's EXPECT reports the miss.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!seen()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class WholeTurn : public PostsFixture {
 protected:
  // Starts the Node relay and builds the REST client with the agent's keys; the context seeds one
  // stream channel and one direct chat, and every post, reaction and session bound is set to 5 s
  // for the real relay and agent processes.
  void SetUp() override {
    node = tavrel::test::NodeRelay::start({});
    ASSERT_TRUE(node);
    const relay::RestClient rest(http::Client::create().value(), node->url(), agent_keys,
                                 std::nullopt);
    context = make_context(
        rest, ChannelInfoSeed{{kChannel, {"general", "stream"}}, {kDm, {"Alice", "dm"}}});
    context->owner_pubkey = owner.public_key();
    context->agent_identity = "tavrel-agent";
    limits.prompt.posts = test_post_limits();
    // The chained assignment gives the reply submission and the turn metric the same 5 s bound.
    limits.prompt.posts.reply_submit = limits.prompt.posts.turn_metric = 5s;
    limits.prompt.posts.reaction_add = limits.prompt.posts.reaction_lookup = 5s;
    limits.prompt.posts.reaction_delete = 5s;
    limits.session = {.core_fetch = 5s, .canvas_fetch = 5s, .reset_query = 5s};
  }

  // Publishes the batch's events to the relay, runs the turn on a fresh SDK agent, and returns
  // its one result (the agent is shut down).
  PromptResult turn(SdkAgent& sdk, std::optional<queue::FlushBatch> batch,
                    std::optional<std::string> prompt_text = std::nullopt) {
    // Events reach the relay before the turn runs, so the stored log lists the user messages ahead
    // of the agent's reply.
    if (batch) {
      for (const auto& e : batch->events) {
        EXPECT_TRUE(run(context->rest_client.submit_event(e.event)));
      }
    }
    // The coroutine starts the SDK agent, wraps its client in an OwnedAgent and reads the result
    // channel right after run_prompt_task returns; exactly one result must have been sent by then.
    return run([&]() -> runtime::awaitable<PromptResult> {
      auto [client, init] = co_await sdk.start();
      client.observer = bus;
      OwnedAgent agent(std::move(client), 1, "some-agent", 1, std::nullopt);
      auto [tx, rx] = runtime::unbounded_channel<PromptResult>();
      co_await run_prompt_task(std::move(agent), std::nullopt, "turn-1", batch, prompt_text,
                               context, tx, limits);
      auto result = rx.try_recv();
      SESSION_CO_ASSERT(result.has_value());
      SESSION_CO_ASSERT(!rx.try_recv().has_value());
      // The agent travels back inside the result, so it is shut down through the result before the
      // result is moved out.
      co_await result->agent.client.shutdown();
      co_return std::move(*result);
    }());
  }
  // Two kind-9 messages from alice, one second apart, both tagged with the channel, so the tests
  // can check the prompt order and that the reply quotes the last message.
  queue::FlushBatch two_messages(const base::Uuid& channel) {
    return batch_of({signed_event(alice, 9, kTime, {{"h", channel.to_string()}}, "deploy the site"),
                     signed_event(alice, 9, kTime + 1, {{"h", channel.to_string()}}, "today")},
                    channel);
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : bus.snapshot()) {
      // ACP traffic and the session-config capture are skipped, so the list holds only the turn's
      // lifecycle events.
      if (e.kind.starts_with("acp_") || e.kind == "session_config_captured") continue;
      out.push_back(e.kind);
    }
    return out;
  }
  // Groups stored events by kind; indexing a std::map creates a missing kind, so an absent kind
  // reads as an empty list.
  std::map<int, std::vector<json>> stored_by_kind() const {
    std::map<int, std::vector<json>> out;
    for (json& e : stored_events(node->store())) out[e["kind"].get<int>()].push_back(std::move(e));
    return out;
  }
  // Sends every stored event's serialized text to the nostr-tools peer and expects the result at
  // each position to be valid.
  void expect_all_verified() const {
    const auto stored = stored_events(node->store());
    json texts = json::array();
    for (const json& e : stored) texts.push_back(e.dump());
    auto verdict = tavrel::test::run_nostr_peer({{"op", "verify"}, {"texts", texts}});
    ASSERT_TRUE(verdict);
    for (std::size_t i = 0; i < stored.size(); ++i) {
      EXPECT_TRUE((*verdict)["results"][i]["valid"].get<bool>()) << stored[i].dump();
    }
  }

  std::unique_ptr<tavrel::test::NodeRelay> node;
  std::shared_ptr<PromptContext> context;
  nostr::Keys owner = nostr::Keys::generate();
  observer::ObserverHandle bus = observer::ObserverHandle::in_process();
  TurnLimits limits;
};

TEST_F(WholeTurn, AChannelBatchIsAnsweredInPlace) {
  SdkAgent sdk;
  auto batch = two_messages(kChannel);
  // The reply is expected to quote this last event's id.
  const std::string trigger = batch.events.back().event.id.to_hex();
  PromptResult result = turn(sdk, batch);

  const auto* ok = result.outcome.get_if<PromptOutcome::Ok>();
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->stop_reason, acp::StopReason::EndTurn);
  EXPECT_FALSE(result.batch) << "a published reply hands nothing back";
  EXPECT_EQ(result.agent.sessions.sessions.at(kChannel), "peer-session-1");
  EXPECT_EQ(sdk.methods(),
            (std::vector<std::string>{"initialize", "session/new", "session/prompt"}));
  const json prompt = sdk.params_of("session/prompt").at(0);
  EXPECT_EQ(prompt["sessionId"], "peer-session-1");
  const std::string text = prompt.dump();
  EXPECT_LT(text.find("deploy the site"), text.find("today")) << "the batch in its order";

  const auto k = kinds();
  ASSERT_FALSE(k.empty());
  EXPECT_EQ(k.front(), "turn_started");
  EXPECT_NE(std::find(k.begin(), k.end(), "session_resolved"), k.end());
  EXPECT_EQ(k.back(), "turn_completed");

  // The working reaction is withdrawn once the turn ended (a detached removal).
  EXPECT_TRUE(eventually([&] { return !stored_by_kind()[5].empty(); }));
  // Read again after the wait so the snapshot includes the detached posts.
  auto stored = stored_by_kind();
  ASSERT_EQ(stored[9].size(), 3u) << "the two messages and the reply";
  const json& reply = stored[9][2];
  EXPECT_EQ(reply["pubkey"], agent_keys->public_key().to_hex());
  // The reply's first tag is the channel's h tag, and its second tag quotes the trigger.
  EXPECT_EQ(reply["tags"][0], (json{"h", kChannelText}));
  EXPECT_EQ(reply["tags"][1], (json{"q", trigger})) << "a top-level trigger is quoted";
  expect_all_verified();
}

TEST_F(WholeTurn, ADirectMessageIsAnsweredWithoutReactions) {
  SdkAgent sdk;
  // The same two messages, this time in the seeded direct chat; the three stored kind-9 events are
  // the two messages and the reply.
  PromptResult result = turn(sdk, two_messages(kDm));
  ASSERT_NE(result.outcome.get_if<PromptOutcome::Ok>(), nullptr);
  EXPECT_EQ(result.agent.sessions.sessions.at(kDm), "peer-session-1");
  auto stored = stored_by_kind();
  EXPECT_EQ(stored[9].size(), 3u);
  EXPECT_TRUE(stored[7].empty()) << "no working reaction in a direct chat";
  EXPECT_EQ(kinds().back(), "turn_completed");
  expect_all_verified();
}

TEST_F(WholeTurn, AHeartbeatTurnRunsItsPromptText) {
  SdkAgent sdk;
  // No batch and only prompt text make this a heartbeat turn; its session is stored as the
  // heartbeat session instead of under a channel.
  PromptResult result = turn(sdk, std::nullopt, "Anything to report?");
  ASSERT_NE(result.outcome.get_if<PromptOutcome::Ok>(), nullptr);
  EXPECT_EQ(result.source, PromptSource::heartbeat());
  EXPECT_EQ(result.agent.sessions.heartbeat_session, "peer-session-1");
  EXPECT_NE(sdk.params_of("session/prompt").at(0).dump().find("Anything to report?"),
            std::string::npos);
  EXPECT_EQ(kinds().front(), "turn_started");
  EXPECT_EQ(kinds().back(), "turn_completed");
}

}  // namespace
}  // namespace tavrel::pool::test
