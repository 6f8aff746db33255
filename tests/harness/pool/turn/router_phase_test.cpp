/*
 * Tests the semantic-router phase of a turn: which flush batches may be sent to the router, and
 * what `consult_semantic_router` returns, records and logs against a scripted TLS test server. The
 * `RouterPhase` fixture puts a `SemanticRouter` into the prompt context and connects a sleeping
 * agent to an in-process observer bus. Its `consult` wraps one signed event in a batch and runs
 * the consultation with the shared `TurnClock`. The clock keeps the last route label from one call
 * to the next, so a test resets it before a check that needs an empty label. `records` reads the
 * `semantic_route` events, which pile up over a whole test.
 */
#include "pool/turn/router_phase.hpp"

#include <gtest/gtest.h>

#include "harness/pool/agents/agents_fixture.hpp"
#include "harness/pool/pool_fixture.hpp"
#include "http/client.hpp"
#include "semantic_router.hpp"
#include "support/http_test_server.hpp"

namespace tavrel::pool::test {
namespace {

using nlohmann::json;

// Wraps the decision text as the one output_text item of the one message in a Responses-style
// body, which is where the router reads its structured decision from; callers pass the decision as
// raw JSON text.
std::string responses_reply(const std::string& decision) {
  json reply = {{"output", json::array({{{"type", "message"},
                                         {"content", json::array({{{"type", "output_text"},
                                                                   {"text", decision}}})}}})}};
  return reply.dump();
}

// Only a batch of exactly one kind-9 event with no interrupted events yields that event's text; a
// second event, an interrupted remainder, another kind or an empty batch each give nullopt.
TEST(RouterEligibility, OnlyOneKindNineMessageWithoutInterruptedWork) {
  auto keys = nostr::Keys::generate();
  // Builds a queue event from a freshly signed event; the remaining fields are the same in every
  // case, so only the kind and the text vary.
  auto event = [&](std::uint16_t kind, std::string text) {
    return queue::BatchEvent{event_of(signed_event(keys, kind, kTime, {}, std::move(text))), "m",
                             {}};
  };
  queue::FlushBatch one;
  one.events = {event(9, "hello")};
  EXPECT_EQ(semantic_router_message(one), "hello");
  queue::FlushBatch two = one;
  two.events.push_back(event(9, "again"));
  EXPECT_EQ(semantic_router_message(two), std::nullopt);
  // Copying `one` keeps its single eligible event, so the interrupted list is the only difference
  // from the accepted case.
  queue::FlushBatch resumed = one;
  resumed.interrupted = {event(9, "earlier")};
  EXPECT_EQ(semantic_router_message(resumed), std::nullopt);
  queue::FlushBatch other_kind;
  other_kind.events = {event(40002, "hello")};
  EXPECT_EQ(semantic_router_message(other_kind), std::nullopt);
  EXPECT_EQ(semantic_router_message(queue::FlushBatch{}), std::nullopt);
}

class RouterPhase : public PoolFixture {
 protected:
  // The router posts to the test server's /v1/responses over TLS and trusts that server's test CA,
  // with the router's own connect and request timeouts; the agent at index 4 reports to `bus`,
  // which `records` reads.
  RouterPhase() {
    auto c = make_context();
    semantic_router::RouterConfig rc;
    rc.api_key = base::SecretString("sk-test");
    rc.request_url = server.url("/v1/responses");
    rc.model = "m";
    http::ClientOptions options;
    options.connect_timeout = semantic_router::kConnectTimeout;
    options.request_timeout = semantic_router::kRequestTimeout;
    c->semantic_router = std::make_shared<const semantic_router::SemanticRouter>(
        std::move(rc), http::Client::create_trusting_test_ca(server.ca_pem(), options).value());
    c->system_prompt = "Be brief.";
    context = c;
    agent.emplace(start_sleeping_agent(rt, 4));
    agent->client.observer = bus;
  }

  // Wraps one event from alice of the given kind in a batch and runs the consultation to
  // completion; the result is the direct answer text, or nullopt when the agent should take the
  // turn.
  std::optional<std::string> consult(std::string message, std::uint16_t kind = 9) {
    queue::FlushBatch batch = batch_of({signed_event(alice, kind, kTime, {}, std::move(message))});
    return run(consult_semantic_router(agent->client, context, batch, clock, "turn-1"));
  }
  std::vector<json> records() const {
    std::vector<json> out;
    for (const auto& e : bus.snapshot()) {
      if (e.kind == "semantic_route") out.push_back(e.payload);
    }
    return out;
  }

  tavrel::test::HttpTestServer server{{.tls = true}};
  std::shared_ptr<PromptContext> context;
  observer::ObserverHandle bus = observer::ObserverHandle::in_process();
  std::optional<OwnedAgent> agent;
  TurnClock clock;
};

TEST_F(RouterPhase, SelectedHarnessDirectAnswerAndRouterErrorAreRecorded) {
  server.script({.status = 200,
                 .body = responses_reply(R"({"route":"selected_harness","confidence":0.3})")});
  // A selected_harness decision returns nullopt, labels the clock with the route and stores how
  // long the call took.
  EXPECT_EQ(consult("deploy the site"), std::nullopt);
  EXPECT_EQ(clock.semantic_route, "selected_harness");
  EXPECT_TRUE(clock.semantic_route_ms);

  // A 503 falls back to the selected harness: the turn still gets nullopt, the label becomes
  // router_error, and exactly one warning carries the HTTP status.
  server.script({.status = 503, .body = "{}"});
  EXPECT_EQ(consult("deploy it now"), std::nullopt);
  EXPECT_EQ(clock.semantic_route, "router_error");
  auto warned = logs.find(log::Level::kWarn, "semantic_router",
                          "semantic router unavailable; using selected harness");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error")->value, "router returned HTTP 503");

  // Resetting the clock here keeps the router_error label from the previous call from masking the
  // direct answer's empty label.
  clock = TurnClock();
  server.script({.status = 200,
                 .body = responses_reply(
                     R"({"route":"direct_response","confidence":0.97,"response":"4"})")});
  EXPECT_EQ(consult("what is 2+2?"), "4");
  EXPECT_EQ(clock.semantic_route, std::nullopt) << "a direct answer sets no label";
  // The direct answer still logs a timing line with its turn id and route, although the clock
  // label stays empty.
  auto timing = logs.find(log::Level::kInfo, "pool::metrics", "harness turn timing");
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_EQ(timing[0].field("turn_id")->value, "turn-1");
  EXPECT_EQ(timing[0].field("semantic_route")->value, "direct_response");

  // There is one record per consultation, in call order; only the error record carries a fallback
  // field, next to the route that was used.
  const auto got = records();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["route"], "selected_harness");
  EXPECT_FALSE(got[0].contains("fallback"));
  EXPECT_EQ(got[1]["fallback"], "router_error");
  EXPECT_EQ(got[1]["route"], "selected_harness");
  EXPECT_EQ(got[2]["route"], "direct_response");
  for (const auto& r : got) EXPECT_TRUE(r["latencyMs"].is_number_unsigned());
  EXPECT_EQ(server.requests().size(), 3u);
}

// Another kind, a managed provider and a missing batch each skip the router: no request, no record
// and no label.
TEST_F(RouterPhase, IneligibleTurnsNeverAskAndLeaveNoTrace) {
  EXPECT_EQ(consult("hello", 40002), std::nullopt);
  context->managed_provider = true;
  EXPECT_EQ(consult("hello"), std::nullopt);
  context->managed_provider = false;
  EXPECT_EQ(run(consult_semantic_router(agent->client, context, std::nullopt, clock, "t")),
            std::nullopt);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(clock.semantic_route, std::nullopt);

  // A message over 16,384 bytes is left to the agent without a request, and recorded so.
  EXPECT_EQ(consult(std::string(16385, 'x')), std::nullopt);
  EXPECT_TRUE(server.requests().empty());
  // Unlike the ineligible cases above, the oversized message does set the selected_harness label,
  // although no request went out.
  EXPECT_EQ(clock.semantic_route, "selected_harness");
}

}  // namespace
}  // namespace tavrel::pool::test
