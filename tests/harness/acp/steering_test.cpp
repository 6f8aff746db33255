// Steering a running turn against the scripted test agent: the two wire forms, the answers and
// what they do to the hard deadline and the withheld events, and the steer channel's life.
#include <gtest/gtest.h>

#include "acp/client.hpp"
#include "acp_test_support.hpp"
#include "base/log.hpp"
#include "runtime/task.hpp"

namespace tavrel::acp {
namespace {

using nlohmann::json;
using namespace test_support;

class SteeringTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{small_runtime()};
};

// The prompt's answer carrying the given stop reason.
json stop(std::uint64_t id, std::string reason) {
  return answer(id, {{"stopReason", std::move(reason)}});
}
// A script step that makes the agent pause for that many milliseconds.
json sleep_ms(int ms) { return {{"sleep_ms", ms}}; }

// A batch event whose content alone is set; the tests identify withheld events by content.
queue::BatchEvent event(std::string content) {
  queue::BatchEvent e;
  e.event.content = std::move(content);
  return e;
}

// A steer request together with the receiving end of its answer channel, so a test can read the
// answer after the turn ends.
struct Steer {
  pool::SteerRequest request;
  runtime::OneshotReceiver<pool::SteerAck> ack;
};

Steer steer(std::string text, std::optional<std::string> event_text = std::nullopt) {
  auto [tx, rx] = runtime::oneshot<pool::SteerAck>();
  pool::SteerRequest request;
  // The text becomes a single prompt block.
  request.text = {std::move(text)};
  if (event_text) request.event = event(*event_text);
  // The sender goes with the request; whoever consumes the request must answer on it or drop it,
  // which ack_text reports as "<closed>".
  request.reply = std::move(tx);
  return {std::move(request), std::move(rx)};
}

// The answer a steer got, or "<closed>" when its answer channel closed unanswered, or
// "<none yet>".
std::string ack_text(runtime::OneshotReceiver<pool::SteerAck>& ack) {
  auto got = ack.try_recv();
  if (got) return got->debug_text();
  return got.error() == runtime::TryRecvError::kEmpty ? "<none yet>" : "<closed>";
}

std::vector<std::string> contents(const std::vector<queue::BatchEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event.content);
  return out;
}

const std::vector<std::string> kPrompt = {"do the thing"};

TEST_F(SteeringTest, TheWireFormFollowsTheRunIdAndTheAdvertisedSupport) {
  struct Case {
    const char* name;
    std::optional<std::string> run_id;
    bool supported;
    std::string ack;
    std::optional<json> written;  // the steer line the agent read, when one was written
  };
  // The single text block that steer("also this") produces on the wire.
  const json blocks = {{{"text", "also this"}, {"type", "text"}}};
  const std::vector<Case> cases = {
      {"nothing to steer with", std::nullopt, false, "Err(ExpectedRunIdMissing)", std::nullopt},
      {"advertised steering", std::nullopt, true, "Success",
       json{{"id", 1},
            {"jsonrpc", "2.0"},
            {"method", "_session/steering"},
            {"params", {{"prompt", blocks}, {"sessionId", "s"}}}}},
      {"an active run wins", "run-7", true, "Success",
       json{{"id", 1},
            {"jsonrpc", "2.0"},
            {"method", "_goose/unstable/session/steer"},
            {"params", {{"expectedRunId", "run-7"}, {"prompt", blocks}, {"sessionId", "s"}}}}},
  };
  for (const auto& c : cases) {
    // The agent first reads the prompt, which takes id 0, so a steer written after it takes id 1.
    json steps = json::array({{{"read", 1}}});
    if (c.written) {
      // Either form's answer: the Goose form takes anything without "error".
      steps.push_back({{"read", 1}});
      steps.push_back({{"send", answer(1, {{"outcome", "injected"}})}});
    } else {
      // When no steer is written, the agent pauses 100ms so a wrongly written steer could still
      // arrive before the prompt's answer.
      steps.push_back(sleep_ms(100));
    }
    steps.push_back({{"send", stop(0, "end_turn")}});
    ScriptedAgent agent(steps);
    auto [tx, rx] = runtime::channel<pool::SteerRequest>(pool::kSteerChannelCapacity);
    auto s = steer("also this", "event-1");
    // The steer is queued before the turn begins; the client picks it up while it waits for the
    // prompt's answer.
    ASSERT_TRUE(tx.try_send(std::move(s.request)).has_value());
    rt.block_on([&]() -> runtime::awaitable<void> {
      auto client = co_await agent.start();
      client.active_run_id = c.run_id;
      client.steering_supported = c.supported;
      client.install_steer_rx(std::move(rx));
      auto stopped = co_await client.session_prompt_blocks_with_idle_timeout("s", kPrompt, 5s, 10s);
      CO_ASSERT(stopped.has_value());
      // In every case, the receiver is removed and the sender sees the channel closed once the
      // turn ends.
      EXPECT_FALSE(client.steer_rx.has_value()) << c.name;
      EXPECT_TRUE(tx.is_closed()) << c.name << ": the channel ends with the turn";
      // The steer's event is withheld only when the steer was written and accepted.
      EXPECT_EQ(contents(client.withheld_events),
                c.written ? std::vector<std::string>{"event-1"} : std::vector<std::string>{})
          << c.name;
      co_await client.shutdown();
    }());
    EXPECT_EQ(ack_text(s.ack), c.ack) << c.name;
    const auto received = agent.received();
    // One received line means only the prompt; two means the prompt and the steer.
    ASSERT_EQ(received.size(), c.written ? 2u : 1u) << c.name;
    if (c.written) {
      // With an active run id, the Goose method and expectedRunId are used even though steering is
      // also advertised.
      EXPECT_EQ(received[1], *c.written) << c.name;
    }
  }
}

TEST_F(SteeringTest, InjectedRenewsTheHardDeadlineStartedNewTurnDoesNot) {
  for (std::string outcome : {"injected", "startedNewTurn"}) {
    // The steer's answer comes 1.5s into a turn of at most 2.7s, the prompt's answer 1.5s
    // later: only a renewed deadline (1.5s + 2.7s) lets the turn end normally. Delays of the
    // agent or of the client can only push the answers later: the renewed turn keeps 1.2s of
    // slack for them, and the unrenewed deadline comes at least 0.3s before the prompt's
    // answer however fast both run.
    ScriptedAgent agent(json::array({
        {{"read", 2}},
        sleep_ms(1500),
        {{"send", answer(1, {{"outcome", outcome}})}},
        sleep_ms(1500),
        {{"send", stop(0, "end_turn")}},
    }));
    // The agent's first step reads two lines: the prompt and the steer queued here.
    auto [tx, rx] = runtime::channel<pool::SteerRequest>(1);
    auto s = steer("more", "event-" + outcome);
    ASSERT_TRUE(tx.try_send(std::move(s.request)).has_value());
    log::CaptureSink logs;
    rt.block_on([&]() -> runtime::awaitable<void> {
      auto client = co_await agent.start();
      client.steering_supported = true;
      client.install_steer_rx(std::move(rx));
      auto stopped =
          co_await client.session_prompt_blocks_with_idle_timeout("s", kPrompt, 5s, 2700ms);
      if (outcome == "injected") {
        CO_ASSERT(stopped.has_value());
        EXPECT_EQ(*stopped, StopReason::EndTurn);
      } else {
        // Without renewal, the original 2.7s deadline passes before the prompt's answer at about
        // 3s, so the turn fails with HardTimeout.
        CO_ASSERT(!stopped.has_value());
        EXPECT_TRUE(stopped.error().is<AcpError::HardTimeout>());
      }
      // In both outcomes the steer counts as accepted: its answer is Success and its event is
      // withheld.
      EXPECT_EQ(contents(client.withheld_events), std::vector<std::string>{"event-" + outcome});
      co_await client.shutdown();
    }());
    EXPECT_EQ(ack_text(s.ack), "Success") << outcome;
    EXPECT_EQ(logs.contains(log::Level::kInfo, kLogTarget,
                            "steer success: renewed hard deadline (2.7s from now)"),
              outcome == "injected");
    EXPECT_EQ(logs.contains(log::Level::kInfo, kLogTarget,
                            "steer accepted as startedNewTurn: awaited turn had ended \u2014 hard "
                            "deadline not renewed"),
              outcome == "startedNewTurn");
  }
}

TEST_F(SteeringTest, RefusedSteersReleaseTheirEvent) {
  struct Case {
    json answer;
    std::string ack;
  };
  // Every case is a refusal: an outcome other than injected, a non-string outcome (shown as its
  // JSON text), an absent outcome, or an error answer. The error's message is the whole error
  // object as JSON, and an error code that is not an integer is shown as -1.
  const std::vector<Case> cases = {
      {answer(1, {{"outcome", "queued"}}), R"(Err(OutcomeRejected { outcome: "queued" }))"},
      {answer(1, {{"outcome", 5}}), R"(Err(OutcomeRejected { outcome: "5" }))"},
      {{{"id", 1}, {"jsonrpc", "2.0"}}, R"(Err(OutcomeRejected { outcome: "<absent>" }))"},
      {{{"id", 1},
        {"jsonrpc", "2.0"},
        {"error", {{"code", -32601}, {"message", "Method not found"}}}},
       R"(Err(AgentError { code: -32601, message: "{\"code\":-32601,\"message\":\"Method not found\"}" }))"},
      {{{"id", 1}, {"jsonrpc", "2.0"}, {"error", {{"code", 1.5}}}},
       R"(Err(AgentError { code: -1, message: "{\"code\":1.5}" }))"},
  };
  for (const auto& c : cases) {
    // The agent reads both the prompt and the steer, answers the steer with the case's reply, then
    // ends the turn.
    ScriptedAgent agent(json::array({
        {{"read", 2}},
        {{"send", c.answer}},
        {{"send", stop(0, "end_turn")}},
    }));
    auto [tx, rx] = runtime::channel<pool::SteerRequest>(1);
    auto s = steer("more", "event");
    ASSERT_TRUE(tx.try_send(std::move(s.request)).has_value());
    log::CaptureSink logs;
    rt.block_on([&]() -> runtime::awaitable<void> {
      auto client = co_await agent.start();
      client.steering_supported = true;
      client.install_steer_rx(std::move(rx));
      auto stopped = co_await client.session_prompt_blocks_with_idle_timeout("s", kPrompt, 5s, 10s);
      CO_ASSERT(stopped.has_value());
      // A refused steer gives back its event: nothing is withheld.
      EXPECT_TRUE(client.withheld_events.empty()) << c.ack;
      co_await client.shutdown();
    }());
    EXPECT_EQ(ack_text(s.ack), c.ack);
  }
}

TEST_F(SteeringTest, AStillPendingSteerIsSettledWhenTheTurnEnds) {
  // The agent reads the steer but never answers it before ending the turn.
  ScriptedAgent agent(json::array({{{"read", 2}}, {{"send", stop(0, "end_turn")}}}));
  auto [tx, rx] = runtime::channel<pool::SteerRequest>(1);
  auto s = steer("more", "event");
  ASSERT_TRUE(tx.try_send(std::move(s.request)).has_value());
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start();
    client.steering_supported = true;
    client.install_steer_rx(std::move(rx));
    auto stopped = co_await client.session_prompt_blocks_with_idle_timeout("s", kPrompt, 5s, 10s);
    CO_ASSERT(stopped.has_value());
    // An unanswered steer does not keep its event.
    EXPECT_TRUE(client.withheld_events.empty());
    co_await client.shutdown();
  }());
  // The turn's end settles the pending steer with this neutral answer instead of leaving its
  // channel to close.
  EXPECT_EQ(ack_text(s.ack), "PromptCompletedNeutral");
}

TEST_F(SteeringTest, ASecondSteerWaitsForTheFirstAnswer) {
  ScriptedAgent agent(json::array({
      {{"read", 2}},
      sleep_ms(100),
      {{"send", answer(1, {{"outcome", "injected"}})}},
      {{"read", 1}},
      {{"send", answer(2, {{"outcome", "injected"}})}},
      {{"send", stop(0, "end_turn")}},
  }));
  // With capacity 1, the sender task blocks on the second send until the client has taken the
  // first request.
  auto [tx, rx] = runtime::channel<pool::SteerRequest>(1);
  auto first = steer("one", "event-1");
  auto second = steer("two", "event-2");
  auto bus = observer::ObserverHandle::in_process();
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start();
    client.observer = bus;
    client.steering_supported = true;
    client.install_steer_rx(std::move(rx));
    auto ex = co_await boost::asio::this_coro::executor;
    // Sends both steers from a separate task while the turn runs; it yields true only if both
    // sends succeeded.
    auto sender = runtime::spawn(ex,
                                 [](runtime::Sender<pool::SteerRequest> tx, pool::SteerRequest a,
                                    pool::SteerRequest b) -> runtime::awaitable<bool> {
                                   const bool sent_a = (co_await tx.send(std::move(a))).has_value();
                                   const bool sent_b = (co_await tx.send(std::move(b))).has_value();
                                   co_return sent_a&& sent_b;
                                 }(tx, std::move(first.request), std::move(second.request)));
    auto stopped = co_await client.session_prompt_blocks_with_idle_timeout("s", kPrompt, 5s, 10s);
    CO_ASSERT(stopped.has_value());
    auto sent = co_await sender.join();
    EXPECT_TRUE(sent.value.has_value() && *sent.value);
    // Both accepted events are withheld in the order the steers were sent.
    EXPECT_EQ(contents(client.withheld_events), (std::vector<std::string>{"event-1", "event-2"}));
    co_await client.shutdown();
  }());
  EXPECT_EQ(ack_text(first.ack), "Success");
  EXPECT_EQ(ack_text(second.ack), "Success");
  // The second steer went out only after the agent had answered the first.
  std::vector<std::string> wire;
  // The order is rebuilt from the observer's acp_write events that carry a method and its acp_read
  // events that carry an id.
  for (const auto& e : bus.snapshot()) {
    const json& p = e.payload;
    if (e.kind == "acp_write" && p.contains("method"))
      wire.push_back("write " + p["method"].get<std::string>() + " " + p["id"].dump());
    if (e.kind == "acp_read" && p.contains("id")) wire.push_back("read answer " + p["id"].dump());
  }
  EXPECT_EQ(wire, (std::vector<std::string>{"write session/prompt 0", "write _session/steering 1",
                                            "read answer 1", "write _session/steering 2",
                                            "read answer 2", "read answer 0"}));
}

TEST_F(SteeringTest, AFailedSteerWriteLeavesTheTurnRunning) {
  // The agent closes its input, says so, and answers the prompt later.
  ScriptedAgent agent(json::array({
      {{"read", 1}},
      {{"close_stdin", true}},
      {{"send", chunk("input closed")}},
      sleep_ms(200),
      {{"send", stop(0, "end_turn")}},
  }));
  auto [tx, rx] = runtime::channel<pool::SteerRequest>(1);
  auto s = steer("more", "event");
  auto bus = observer::ObserverHandle::in_process();
  // Subscribed before the client starts, so the first read event cannot be missed.
  auto reads = bus.subscribe();
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start();
    client.observer = bus;
    client.steering_supported = true;
    client.install_steer_rx(std::move(rx));
    auto ex = co_await boost::asio::this_coro::executor;
    // Steers once the agent has closed its input.
    auto steerer =
        runtime::spawn(ex,
                       [](decltype(bus.subscribe()) reads, runtime::Sender<pool::SteerRequest> tx,
                          pool::SteerRequest request) -> runtime::awaitable<void> {
                         for (;;) {
                           auto e = co_await reads.recv();
                           if (!e) co_return;
                           // The first line read is the agent's "input closed" chunk, sent after
                           // it closed its input, so the steer below is written to a closed pipe.
                           if ((*e)->kind == "acp_read") break;
                         }
                         (void)co_await tx.send(std::move(request));
                       }(std::move(reads), tx, std::move(s.request)));
    auto stopped = co_await client.session_prompt_blocks_with_idle_timeout("s", kPrompt, 5s, 10s);
    CO_ASSERT(stopped.has_value());
    // The failed steer write does not end the turn: the prompt's answer still arrives and ends it
    // normally.
    EXPECT_EQ(*stopped, StopReason::EndTurn);
    co_await steerer.join();
    EXPECT_TRUE(client.withheld_events.empty());
    co_await client.shutdown();
  }());
  const std::string ack = ack_text(s.ack);
  // The write error reaches the steer's answer as a transport error; the event is released as with
  // a refusal.
  EXPECT_TRUE(ack.starts_with("Err(Transport(\"IO error: ")) << ack;
}

TEST_F(SteeringTest, AcceptedEventsAreCappedAt500) {
  // No prompt is sent in this test, so the steer is the first request and takes id 0; id 99 is the
  // response the read loop waits for.
  ScriptedAgent agent(json::array({
      {{"read", 1}},
      {{"send", answer(0, {{"outcome", "injected"}})}},
      {{"send", answer(99, {{"done", true}})}},
  }));
  auto [tx, rx] = runtime::channel<pool::SteerRequest>(1);
  auto s = steer("more", "new");
  ASSERT_TRUE(tx.try_send(std::move(s.request)).has_value());
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start();
    // Fills the withheld list to 500 before the steer is accepted.
    for (int i = 0; i < 500; ++i) client.withheld_events.push_back(event(std::to_string(i)));
    client.steering_supported = true;
    client.install_steer_rx(std::move(rx));
    // Drives the read loop directly for response id 99, with a 5s idle limit and a deadline 10s
    // from now.
    auto result = co_await client.read_until_response_with_idle_timeout(
        "s", 99, 5s, runtime::Clock::now() + 10s, 10s);
    CO_ASSERT(result.has_value());
    EXPECT_EQ(*result, (json{{"done", true}}));
    CO_ASSERT(client.withheld_events.size() == 500u);
    // Accepting a 501st event drops the oldest: "0" goes, "1" is now first and the new event is
    // last.
    EXPECT_EQ(client.withheld_events.front().event.content, "1");
    EXPECT_EQ(client.withheld_events.back().event.content, "new");
    co_await client.shutdown();
  }());
  EXPECT_EQ(ack_text(s.ack), "Success");
}

TEST_F(SteeringTest, ReceiversAreInstalledOncePerTurn) {
  rt.block_on([&]() -> runtime::awaitable<void> {
    ScriptedAgent agent(json::array());
    auto client = co_await agent.start();
    auto [tx, rx] = runtime::channel<pool::SteerRequest>(1);
    auto [tx2, rx2] = runtime::channel<pool::SteerRequest>(1);
    client.install_steer_rx(std::move(rx));
    // A second install while one receiver is held throws instead of replacing it.
    EXPECT_THROW(client.install_steer_rx(std::move(rx2)), std::logic_error);
    client.withheld_events.push_back(event("x"));
    client.clear_steer_rx();
    EXPECT_TRUE(tx.is_closed());
    // Clearing the receiver both closes the sender side and empties the withheld events.
    EXPECT_TRUE(client.withheld_events.empty());
    // After clearing, installing works again; the new channel's sender is dropped at once.
    client.install_steer_rx(runtime::channel<pool::SteerRequest>(1).second);
    co_await client.shutdown();
  }());
}

}  // namespace
}  // namespace tavrel::acp
