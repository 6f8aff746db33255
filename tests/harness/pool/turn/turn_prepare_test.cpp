// The first half of a turn end to end over the fake relay, a local router over TLS and real
// agent processes: the declined turn, the announcement and guards of an accepted one, the
// router's direct answer and its failures, the managed grant check, the heartbeat turn and a
// turn with nothing to prompt.
#include "pool/turn/turn_prepare.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "harness/config/env_guard.hpp"
#include "harness/pool/agents/agents_fixture.hpp"
#include "harness/pool/pool_fixture.hpp"
#include "harness/pool/session/sdk_agent.hpp"
#include "http/client.hpp"
#include "keelbrook_protocol/fake_broker.hpp"
#include "semantic_router.hpp"
#include "support/http_test_server.hpp"
#include "task_routing/seen.hpp"

namespace tavrel::pool::test {
namespace {

// Seeded in the fixture as a direct chat, where the turn manages no reactions.
const base::Uuid kPrepareDm = *base::Uuid::parse("33333333-4444-4555-8666-777777777777");

// Wraps the decision text as the one output_text item of the one message in a Responses-style
// body; the decision is passed as raw JSON text.
std::string responses_reply(const std::string& decision) {
  json reply = {
      {"output",
       json::array({{{"type", "message"},
                     {"content", json::array({{{"type", "output_text"}, {"text", decision}}})}}})}};
  return reply.dump();
}

// Detached work (reaction additions and removals) is seen on the relay a little later; this
// waits for it within a bound.
bool eventually_true(const std::function<bool()>& seen) {
  // Polls every 2 ms for up to 5 s and returns false on timeout, so the caller's EXPECT reports
  // the miss.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!seen()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class TurnPrepare : public PoolFixture {
 protected:
  TurnPrepare() {
    // A thread in which the agent ("Helper") already answered, and Bob is known.
    const json root = signed_event(alice, 9, kTime, {{"h", kChannelText}}, "who can review?");
    // root_id is the thread root that thread_message tags as root, so test messages land in a
    // thread where the agent has already replied.
    root_id = root["id"];
    // The agent's message points at the root with an e tag marked reply, and the two kind-0 events
    // are profiles whose content holds the names.
    relay->set_events({root,
                       signed_event(*agent_keys, 9, kTime + 1,
                                    {{"h", kChannelText}, {"e", root_id, "", "reply"}}, "I can"),
                       signed_event(*agent_keys, 0, kTime, {}, R"({"name":"Helper"})"),
                       signed_event(bob, 0, kTime, {}, R"({"name":"Bob"})")});
    context = make_context(
        ChannelInfoSeed{{kChannel, {"general", "stream"}}, {kPrepareDm, {"Alice", "dm"}}});
    // Short session bounds keep the relay waits brief.
    limits.session = {.core_fetch = 300ms, .canvas_fetch = 300ms, .reset_query = 300ms};
  }

  // Holds the prepared turn when prepare_turn hands one on, and the result it sent on the channel
  // when it ended the turn itself.
  struct Ran {
    std::optional<PreparedTurn> prepared;
    std::optional<PromptResult> result;
  };
  // Runs the first half; the agent of a prepared turn is shut down, its guards dropped on the
  // runtime once the test has looked at it (`release`).
  Ran prepare(OwnedAgent agent, std::optional<queue::FlushBatch> batch,
              std::optional<std::string> prompt_text = std::nullopt) {
    // The sender goes into TurnInputs, and the receiver is read only after run() returns, so
    // anything prepare_turn sent is already there.
    auto channel = runtime::unbounded_channel<PromptResult>();
    Ran ran;
    run([&]() -> runtime::awaitable<void> {
      TurnInputs in{.agent = std::move(agent),
                    .control = std::nullopt,
                    .turn_id = "turn-1",
                    .batch = std::move(batch),
                    .prompt_text = std::move(prompt_text),
                    .context = context,
                    .results = channel.first};
      auto prepared = co_await prepare_turn(in, limits);
      if (prepared) ran.prepared.emplace(std::move(*prepared));
      // Only a prepared turn leaves the agent in `in`; when the turn ended early, the agent
      // travels inside the sent result instead.
      if (ran.prepared) co_await in.agent.client.shutdown();
    }());
    // try_recv does not wait; an empty channel leaves `result` unset.
    if (auto result = channel.second.try_recv()) ran.result.emplace(std::move(*result));
    return ran;
  }
  // Drops the prepared turn inside run() so its guards are destroyed on the runtime; that is when
  // turn_completed is emitted and the reactions come off.
  void release(Ran& ran) {
    run([&]() -> runtime::awaitable<void> {
      ran.prepared.reset();
      co_return;
    }());
  }
  // A reply under root_id in the thread; text starting with @Bob also gets a p tag for Bob, which
  // makes the message one for someone else.
  queue::FlushBatch thread_message(std::string text, const base::Uuid& channel = kChannel) {
    std::vector<nostr::Tag> tags{{"h", channel.to_string()}, {"e", root_id, "", "root"}};
    if (text.starts_with("@Bob")) tags.push_back({"p", bob.public_key().to_hex()});
    return batch_of({signed_event(alice, 9, kTime + 2, std::move(tags), std::move(text))}, channel);
  }
  // Two messages from different senders, one second apart; in a stream channel both become
  // reaction targets.
  queue::FlushBatch two_messages(const base::Uuid& channel = kChannel) {
    return batch_of({signed_event(alice, 9, kTime + 3, {{"h", channel.to_string()}}, "deploy"),
                     signed_event(bob, 9, kTime + 4, {{"h", channel.to_string()}}, "please")},
                    channel);
  }
  // A sleeping agent at index 1 reporting to `bus`, with session s-1 already mapped so no session
  // needs to be opened.
  OwnedAgent agent_with_session(const base::Uuid& channel = kChannel) {
    OwnedAgent agent = start_sleeping_agent(rt, 1);
    agent.client.observer = bus;
    agent.sessions.sessions[channel] = "s-1";
    return agent;
  }
  // The router gets its per-request timeout as a third constructor argument: 4 s by default, and
  // 200 ms in the router-trouble test so a delayed answer times out.
  void use_router(std::chrono::milliseconds timeout = 4000ms) {
    semantic_router::RouterConfig rc;
    rc.api_key = base::SecretString("sk-test");
    rc.request_url = router.url("/v1/responses");
    rc.model = "m";
    http::ClientOptions options;
    options.connect_timeout = semantic_router::kConnectTimeout;
    options.request_timeout = semantic_router::kRequestTimeout;
    context->semantic_router = std::make_shared<const semantic_router::SemanticRouter>(
        std::move(rc), http::Client::create_trusting_test_ca(router.ca_pem(), options).value(),
        timeout);
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : bus.snapshot()) out.push_back(e.kind);
    return out;
  }
  // Returns the payload of the first event of that kind, or JSON null if none was emitted.
  json payload_of(std::string_view kind) const {
    for (const auto& e : bus.snapshot()) {
      if (e.kind == kind) return e.payload;
    }
    return nullptr;
  }
  // Whether the relay was asked for the agent's reactions on the event (a removal's lookup).
  bool reaction_lookup_for(const std::string& id) const {
    // Matches on the serialized query body containing both the event id and a kind-7 filter,
    // without parsing the filter.
    for (const auto& r : relay->requests("/query")) {
      if (r.body.dump().find(id) != std::string::npos &&
          r.body.dump().find("\"kinds\":[7]") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Looks through the relay's stored events for a kind-7 event with that content whose serialized
  // form mentions the id anywhere.
  bool reaction_added(const std::string& id, std::string_view emoji) const {
    for (const auto& e : relay->events()) {
      if (e["kind"] == 7 && e["content"] == emoji && e.dump().find(id) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  tavrel::test::EnvGuard env;
  std::string root_id;
  std::shared_ptr<PromptContext> context;
  observer::ObserverHandle bus = observer::ObserverHandle::in_process();
  tavrel::test::HttpTestServer router{{.tls = true}};
  TurnLimits limits;
};

TEST_F(TurnPrepare, AMessageForSomeoneElseEndsTheTurnWithNothingAnnounced) {
  // The @Bob prefix adds a p tag for Bob, so the gate sees a message meant for someone else.
  auto batch = thread_message("@Bob could you take this?");
  const std::string id = batch.events[0].event.id.to_hex();
  Ran ran = prepare(agent_with_session(), batch);
  ASSERT_FALSE(ran.prepared);
  ASSERT_TRUE(ran.result);
  const auto* ok = ran.result->outcome.get_if<PromptOutcome::Ok>();
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->stop_reason, acp::StopReason::EndTurn);
  EXPECT_FALSE(ran.result->batch) << "nothing is handed back";
  EXPECT_EQ(ran.result->turn_id, "turn-1");
  EXPECT_EQ(ran.result->source, PromptSource::channel(kChannel));
  EXPECT_EQ(ran.result->agent.sessions.sessions.at(kChannel), "s-1");
  EXPECT_TRUE(kinds().empty()) << "no turn_started, no liveness, no turn_completed";
  EXPECT_TRUE(eventually_true([&] { return reaction_lookup_for(id); }))
      << "the eyes reaction added on arrival is cleared";
}

TEST_F(TurnPrepare, AnAcceptedTurnAnnouncesItselfAndReleasesItsGuardsAfterwards) {
  auto batch = two_messages();
  const std::string first = batch.events[0].event.id.to_hex();
  const std::string second = batch.events[1].event.id.to_hex();
  // Defers the first event's eyes reaction, so it only appears once the turn is accepted.
  task_routing::defer_seen(first);
  Ran ran = prepare(agent_with_session(), batch);
  ASSERT_TRUE(ran.prepared);
  EXPECT_FALSE(ran.result) << "the prompt run sends the result";
  EXPECT_EQ(ran.prepared->session.session_id, "s-1");
  EXPECT_FALSE(ran.prepared->session.is_new);
  // Reactions are tracked for both batch events, in batch order.
  EXPECT_EQ(ran.prepared->reaction_ids, (std::vector<std::string>{first, second}));
  EXPECT_TRUE(ran.prepared->clock.semantic_route == std::nullopt) << "no router configured";

  EXPECT_EQ(kinds(), (std::vector<std::string>{"turn_started", "session_resolved"}));
  EXPECT_EQ(payload_of("turn_started"),
            (json{{"source", "channel"}, {"triggeringEventIds", {first, second}}}));
  EXPECT_EQ(payload_of("session_resolved"), (json{{"isNewSession", false}, {"sessionId", "s-1"}}));
  // The last bus event is session_resolved, and it carries the agent index, session, turn id,
  // channel and start time of the turn.
  const auto resolved = bus.snapshot().back();
  EXPECT_EQ(resolved.agent_index, 1u);
  EXPECT_EQ(resolved.session_id, "s-1");
  EXPECT_EQ(resolved.turn_id, "turn-1");
  EXPECT_EQ(resolved.channel_id, kChannelText);
  EXPECT_TRUE(resolved.started_at);
  EXPECT_TRUE(eventually_true([&] { return reaction_added(first, kEyesEmoji); }))
      << "the deferred eyes reaction is added once the turn is accepted";

  // Releasing the guards emits turn_completed and starts the removal lookup for the second event's
  // reaction.
  release(ran);
  EXPECT_EQ(kinds().back(), "turn_completed");
  EXPECT_TRUE(eventually_true([&] { return reaction_lookup_for(second); }))
      << "both reactions come off the batch when the turn ends";

  // In a direct chat the turn manages no reactions.
  Ran dm = prepare(agent_with_session(kPrepareDm), two_messages(kPrepareDm));
  ASSERT_TRUE(dm.prepared);
  // The direct-chat turn is still prepared, but with an empty reaction list.
  EXPECT_TRUE(dm.prepared->reaction_ids.empty());
  release(dm);
}

TEST_F(TurnPrepare, TheRoutersDirectAnswerIsPublishedWithoutTheAgent) {
  use_router();
  router.script({.status = 200,
                 .body = responses_reply(
                     R"({"route":"direct_response","confidence":0.97,"response":"It is 4."})")});
  // A single kind-9 message in the channel, which makes the batch eligible for the router.
  auto batch = batch_of({signed_event(alice, 9, kTime + 5, {{"h", kChannelText}}, "2+2?")});
  Ran ran = prepare(agent_with_session(), batch);
  ASSERT_FALSE(ran.prepared);
  ASSERT_TRUE(ran.result);
  ASSERT_NE(ran.result->outcome.get_if<PromptOutcome::Ok>(), nullptr);
  EXPECT_FALSE(ran.result->batch);

  std::string reply_id;
  // The reply is found by kind and content, because its id is not known in advance.
  for (const auto& e : relay->events()) {
    if (e["kind"] == 9 && e["content"] == "It is 4.") reply_id = e["id"];
  }
  ASSERT_FALSE(reply_id.empty()) << "the answer is a trusted reply on the relay";
  EXPECT_EQ(payload_of("trusted_reply_published"), (json{{"eventId", reply_id}}));
  // The agent is never prompted: no session_resolved appears between turn_started and
  // turn_completed.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"turn_started", "semantic_route",
                                               "trusted_reply_published", "turn_completed"}));
}

TEST_F(TurnPrepare, AnUnpublishedDirectAnswerFailsTheTurnAndRequeuesOnlyWhenQueueing) {
  use_router();
  // Short reply bounds make the failing submission end quickly.
  limits.prompt.posts.reply_submit = 300ms;
  limits.prompt.posts.reply_confirm = 300ms;
  // Both dedup modes run the same failed publish; only Queue hands the batch back for another try.
  for (const auto mode : {config::DedupMode::Queue, config::DedupMode::Drop}) {
    context->dedup_mode = mode;
    router.script({.status = 200,
                   .body = responses_reply(
                       R"({"route":"direct_response","confidence":0.97,"response":"Hi."})")});
    // Every event submission fails, so the direct answer can never be published.
    relay->script("/events", error_reply());
    auto batch = batch_of({signed_event(alice, 9, kTime + 5, {{"h", kChannelText}}, "hi")});
    Ran ran = prepare(agent_with_session(), batch);
    ASSERT_TRUE(ran.result);
    const auto* error = ran.result->outcome.get_if<PromptOutcome::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(ran.result->batch.has_value(), mode == config::DedupMode::Queue);
    EXPECT_TRUE(payload_of("trusted_reply_published").is_null());
  }
}

TEST_F(TurnPrepare, RouterTroubleLeavesTheTurnToTheAgent) {
  struct Case {
    const char* name;
    tavrel::test::ScriptedResponse answer;
    std::string text;
  };
  // Four ways the router can fail; each must log its own error text, while the turn still goes to
  // the agent with a router_error label.
  const Case cases[] = {
      {"status", {.status = 503, .body = "{}"}, "router returned HTTP 503"},
      {"not JSON", {.status = 200, .body = "<html>"}, "router response was not valid JSON"},
      {"contract",
       {.status = 200, .body = responses_reply(R"({"route":"elsewhere","confidence":1})")},
       "router structured output violated its contract"},
      {"time limit",
       {.status = 200, .body = responses_reply("{}"), .delay = 2s},
       "router request timed out"},
  };
  use_router(200ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Logs are cleared each round, so exactly one warning is expected per case.
    logs.clear();
    router.script(c.answer);
    auto batch = batch_of({signed_event(alice, 9, kTime + 5, {{"h", kChannelText}}, "deploy")});
    Ran ran = prepare(agent_with_session(), batch);
    ASSERT_TRUE(ran.prepared);
    EXPECT_EQ(ran.prepared->clock.semantic_route, "router_error");
    const auto warned = logs.find(Level::kWarn, "semantic_router",
                                  "semantic router unavailable; using selected harness");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error")->value, c.text);
    // The prepared turn is released before the next case, so its guards end with this case.
    release(ran);
  }
}

TEST_F(TurnPrepare, AFailedCloseOfAnExpiringManagedSessionEndsTheTurn) {
  // A managed provider makes the turn run the grant check on the existing session.
  context->managed_provider = true;
  SdkAgent sdk;  // knows no session close: the close fails
  std::optional<OwnedAgent> agent;
  run([&]() -> runtime::awaitable<void> {
    auto [client, init] = co_await sdk.start();
    agent.emplace(std::move(client), 0, "tavrel-agent", 1, std::nullopt);
  }());
  agent->sessions.sessions[kChannel] = "peer-session-1";
  // An expiry 100 s away is even closer than the 200 s case that the session tests close, so the
  // grant check tries a close here.
  agent->sessions.grant_expiry[kChannel] = std::chrono::system_clock::now() + 100s;
  Ran ran = prepare(std::move(*agent), two_messages());
  ASSERT_TRUE(ran.result);
  const auto* error = ran.result->outcome.get_if<PromptOutcome::Error>();
  ASSERT_NE(error, nullptr);
  // The failed close comes back as an agent error, and the batch is handed back.
  EXPECT_NE(error->error.get_if<acp::AcpError::AgentError>(), nullptr);
  EXPECT_TRUE(ran.result->batch) << "requeued under dedup mode queue";
  EXPECT_FALSE(ran.result->agent.sessions.sessions.contains(kChannel))
      << "a session whose close was tried is never reused";
  EXPECT_EQ(sdk.params_of("_tavrel/unstable/session/close").size(), 1u);
  // The agent returns inside the result, so it is shut down from there.
  run(ran.result->agent.client.shutdown());
}

TEST_F(TurnPrepare, AFailedCloseDuringGroundingEndsTheTurnAfterTheRecord) {
  tavrel::test::BrokerDir dir;
  std::array<std::uint8_t, 32> secret{};
  secret.fill(0x42);
  // With a process grant on the test broker's socket and a managed provider, the turn tries
  // grounding against the broker.
  context->process_grant = std::make_shared<const KeelbrookProcessGrant>(
      KeelbrookProcessGrant::make(dir.socket(),
                                  *base::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"),
                                  base::SecretBytes(std::span<const std::uint8_t>(secret)))
          .value());
  context->managed_provider = true;
  limits.grounding = {.preflight = 2s, .exchange = 2s};
  boost::asio::io_context ctx;
  // The broker answers its one exchange with a failure, which the turn records as unavailable
  // grounding.
  auto server = tavrel::test::serve_sequence(
      ctx, dir.socket(),
      {tavrel::test::echo_answer(R"("ok":false,"code":"down","message":"broker down")")});
  // The broker's io_context runs on its own thread so it can answer while prepare blocks the test
  // thread.
  std::thread broker([&] { ctx.run(); });

  SdkAgent sdk;  // knows no session close: the close fails
  std::optional<OwnedAgent> agent;
  run([&]() -> runtime::awaitable<void> {
    auto [client, init] = co_await sdk.start();
    agent.emplace(std::move(client), 0, "tavrel-agent", 1, std::nullopt);
    agent->client.observer = bus;
  }());
  // A grant far from expiry passes the grant check; the recorded scope makes the failed
  // grounding drop the session.
  agent->sessions.sessions[kChannel] = "peer-session-1";
  agent->sessions.grant_expiry[kChannel] = std::chrono::system_clock::now() + 1h;
  agent->sessions.scopes[kChannel] = keelbrook::ContextScope{};
  Ran ran = prepare(std::move(*agent), two_messages());
  // Joined before the checks, so the broker's exchange has finished and its thread is gone.
  broker.join();
  ASSERT_TRUE(ran.result);
  EXPECT_NE(ran.result->outcome.get_if<PromptOutcome::Error>(), nullptr);
  EXPECT_TRUE(ran.result->batch) << "requeued under dedup mode queue";
  // The grounding record comes before the turn ends, and turn_completed remains the last bus
  // event.
  EXPECT_EQ(payload_of("keelbrook_grounding"), (json{{"status", "unavailable"}}));
  EXPECT_EQ(kinds().back(), "turn_completed");
  EXPECT_EQ(sdk.params_of("_tavrel/unstable/session/close").size(), 1u);
  run(ran.result->agent.client.shutdown());
}

TEST_F(TurnPrepare, TheBrowserThreadHoldLastsForTheTurnAndASilentBrokerOnlyDelaysIt) {
  tavrel::test::BrokerDir dir;
  std::array<std::uint8_t, 32> secret{};
  context->process_grant = std::make_shared<const KeelbrookProcessGrant>(
      KeelbrookProcessGrant::make(dir.socket(),
                                  *base::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"),
                                  base::SecretBytes(std::span<const std::uint8_t>(secret)))
          .value());
  // With manager_from_broker set, the turn asks the broker for a browser thread hold before
  // grounding.
  context->manager_from_broker = true;
  limits.browser_hold = 300ms;
  limits.grounding = {.preflight = 300ms, .exchange = 300ms};
  // Each round the broker either answers the hold or stays silent; a silent broker only costs the
  // 300 ms browser_hold bound, and the turn is still prepared.
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "held" : "silent");
    boost::asio::io_context ctx;
    std::vector<std::string> asked;
    // The hold's connection, then the grounding's exchange (refused: the turn goes on).
    auto server = tavrel::test::serve_sequence(
        ctx, dir.socket(),
        {[answers](const std::string&) {
           // An answer grants the hold; nullopt leaves the broker silent.
           return answers ? std::optional<std::string>("\x01") : std::nullopt;
         },
         tavrel::test::echo_answer(R"("ok":false,"code":"down","message":"no")")},
        &asked);
    std::thread broker([&] { ctx.run(); });
    Ran ran = prepare(agent_with_session(), two_messages());
    ASSERT_TRUE(ran.prepared);
    // The prepared guards hold the thread only when the broker answered.
    EXPECT_EQ(ran.prepared->guards.hold.has_value(), answers);
    release(ran);  // closes the held connection, which ends the broker's first script
    broker.join();
    ASSERT_FALSE(asked.empty());
    // The first request the broker saw is the hold, and it names the turn's channel.
    const json thread = json::parse(asked[0]);
    EXPECT_EQ(thread["channel"], kChannelText);
  }
}

TEST_F(TurnPrepare, AHeartbeatTurnOpensTheHeartbeatSessionAndNothingElse) {
  SdkAgent sdk;
  std::optional<OwnedAgent> agent;
  run([&]() -> runtime::awaitable<void> {
    auto [client, init] = co_await sdk.start();
    agent.emplace(std::move(client), 2, "some-agent", 1, std::nullopt);
    agent->client.observer = bus;
  }());
  // No batch and only prompt text make a heartbeat turn for an agent with no session yet.
  Ran ran = prepare(std::move(*agent), std::nullopt, "Any news?");
  ASSERT_TRUE(ran.prepared);
  EXPECT_EQ(ran.prepared->source, PromptSource::heartbeat());
  EXPECT_EQ(ran.prepared->session.session_id, "peer-session-1");
  // The agent had no heartbeat session, so one is opened and reported as new.
  EXPECT_TRUE(ran.prepared->session.is_new);
  EXPECT_TRUE(ran.prepared->reaction_ids.empty());
  EXPECT_TRUE(relay->requests().empty()) << "no gate, no reactions, no core or canvas fetch";
  EXPECT_EQ(payload_of("turn_started"),
            (json{{"source", "heartbeat"}, {"triggeringEventIds", json::array()}}));
  EXPECT_EQ(payload_of("session_resolved"),
            (json{{"isNewSession", true}, {"sessionId", "peer-session-1"}}));
  EXPECT_TRUE(logs.contains(Level::kInfo, "pool::session",
                            "created heartbeat session peer-session-1 for agent 2"));
  release(ran);
}

// Without a batch or prompt text the turn cannot run: it fails with a protocol error, hands back
// no batch and returns the agent.
TEST_F(TurnPrepare, ATurnWithNeitherBatchNorPromptTextReturnsTheAgent) {
  OwnedAgent agent = start_sleeping_agent(rt, 0);
  agent.client.observer = bus;
  // A heartbeat session exists, but without prompt text the turn still refuses to run.
  agent.sessions.heartbeat_session = "hb-1";
  Ran ran = prepare(std::move(agent), std::nullopt, std::nullopt);
  ASSERT_FALSE(ran.prepared);
  ASSERT_TRUE(ran.result);
  const auto* error = ran.result->outcome.get_if<PromptOutcome::Error>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->error.to_string(), "Protocol error: no batch and no prompt_text");
  EXPECT_FALSE(ran.result->batch);
  EXPECT_TRUE(logs.contains(Level::kError, "tavrel_acp::pool",
                            "run_prompt_task: no batch and no prompt_text — returning agent"));
  EXPECT_EQ(kinds().back(), "turn_completed") << "released after the result";
}

}  // namespace
}  // namespace tavrel::pool::test
