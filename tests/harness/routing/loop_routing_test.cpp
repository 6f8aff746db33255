// The loop's routing object over a harness of its own: the eyes reaction (at once, deferred
// while hosted task routing decides, added after a dispatch that left the event queued), the
// mid-turn modes with the router's separate-request question, and the native steer's answer.
// The relay's HTTP interface and the task router are local scripted servers.
#include "harness/routing/loop_routing.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "gate_fixture.hpp"
#include "harness/config/env_guard.hpp"
#include "pool/posts/reactions.hpp"
#include "task_routing/seen.hpp"

namespace tavrel {
namespace {

using config::MultipleEventHandling;
using Signal = pool::ControlSignal;

// Waits (bounded) until the condition holds; the detached tasks under test report nowhere else.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class LoopRoutingTest : public GateFixture {
 protected:
  LoopRoutingTest() : harness(config::Config(nostr::Keys::generate())) {
    harness.config.respond_to = RespondTo::Anyone;
    harness.keys = agent_keys;
    harness.agent_key_hex = agent_keys->public_key().to_hex();
    harness.owner = owner;
    harness.owner_cache = owners;
    harness.queue.emplace(config::DedupMode::Queue);
    harness.pool.emplace(pool::AgentPool::from_slots({}));
    filter::SubscriptionRule rule;
    rule.name = "chat";
    rule.channels = filter::ChannelScope::keyword("all");
    rule.kinds = {9};
    rule.prompt_tag = "@rule";
    harness.rules.push_back(std::move(rule));
    AuthorGate gate = make_gate(RespondTo::Anyone);
    harness.prompt_context = std::make_shared<const pool::PromptContext>(
        gate.rest, gate.channels, agent_keys->clone(),
        conversation::Conversations("test-agent", std::nullopt));
    env.set("OPENAI_COMPAT_BASE_URL", router.url("/v1"));
    env.set("OPENAI_COMPAT_API_KEY", "router-key");
  }

  LoopRouting& routing(MultipleEventHandling mode) {
    harness.config.multiple_event_handling = mode;
    LoopRoutingHooks hooks{.dispatch = [this] {
      ++dispatches;
      if (dispatch_takes_work) {
        while (harness.queue->flush_next()) {
        }
      }
    }};
    // The production limit of the router question: a late answer is one after 1.5 s.
    loop.emplace(harness, rt.executor(), room_posts.first, steer_acks.first, std::move(hooks));
    return *loop;
  }

  nostr::Event message(const nostr::Keys& by, std::string content,
                       std::vector<nostr::Tag> tags = {}) {
    return nostr::sign_event({9, std::move(content), std::move(tags), ++created_at}, by).value();
  }
  void deliver(const nostr::Event& event, base::Uuid channel) {
    RelayItem item{relay::TavrelEvent{event, channel, channel.to_string()}};
    rt.block_on(loop->on_relay_event(std::move(item)));
  }
  // The eyes reactions the relay received so far, by event id.
  bool reacted_to(const nostr::Event& event) const {
    for (const auto& request : server.requests()) {
      if (request.method == "POST" && request.body.find(R"("kind":7)") != std::string::npos &&
          request.body.find(std::string(pool::kEyesEmoji)) != std::string::npos &&
          request.body.find(event.id.to_hex()) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // A turn in flight in `channel`: its batch holds one earlier message; the turn takes steers
  // when `steer_room` is set. Returns the turn's control receiver.
  runtime::OneshotReceiver<Signal> start_turn(base::Uuid channel, bool steer_room) {
    if (!harness.queue->inspect(channel).in_flight) {
      queue::QueuedEvent first{message(stranger, "build the release"), "@rule",
                               harness.queue->now(), channel};
      EXPECT_TRUE(harness.queue->push(std::move(first)));
      batch = harness.queue->flush_next();
    }
    harness.pool->in_flight.clear();
    auto [control_tx, control_rx] = runtime::oneshot<Signal>();
    pool::TaskMeta meta;
    meta.turn_id = "turn-" + std::to_string(++turns);
    meta.batch = batch;
    meta.control_tx.emplace(std::move(control_tx));
    meta.channel = channel;
    if (steer_room) {
      auto [tx, rx] = runtime::channel<pool::SteerRequest>(pool::kSteerChannelCapacity);
      meta.steer_tx.emplace(std::move(tx));
      steer_rx.emplace(std::move(rx));
    }
    harness.pool->in_flight.emplace(turns, std::move(meta));
    return std::move(control_rx);
  }

  nostr::Keys stranger = nostr::Keys::generate();
  test::EnvGuard env;
  test::HttpTestServer router;
  Harness harness;
  std::optional<LoopRouting> loop;
  std::pair<RoomPostSender, RoomPostReceiver> room_posts =
      runtime::unbounded_channel<relay::TavrelEvent>();
  std::pair<SteerAckSender, SteerAckReceiver> steer_acks =
      runtime::unbounded_channel<SteerAckEvent>();
  std::optional<pool::SteerReceiver> steer_rx;
  std::optional<queue::FlushBatch> batch;
  std::uint64_t created_at = 1000;
  runtime::TaskId turns = 0;
  int dispatches = 0;
  bool dispatch_takes_work = false;
};

TEST_F(LoopRoutingTest, EyesReactionAtOnceDeferredOrAfterTheDispatch) {
  routing(MultipleEventHandling::Queue);
  // Outside a DM the reaction comes at once; a DM gets none.
  const nostr::Event in_dm = message(owner_keys, "hello there");
  const nostr::Event in_stream = message(stranger, "hello all");
  deliver(in_dm, kDm);
  deliver(in_stream, kStream);
  EXPECT_EQ(dispatches, 2);
  ASSERT_TRUE(eventually([&] { return reacted_to(in_stream); }));
  EXPECT_FALSE(reacted_to(in_dm));

  // With hosted task routing on, a thread message waits for its route: a dispatch that took it
  // leaves the reaction to the turn; one that left it queued adds it now.
  env.set(task_routing::kSwitchVar, "true");
  const nostr::Tag root{"e", std::string(64, 'a'), "", "root"};
  dispatch_takes_work = true;
  const nostr::Event taken = message(stranger, "in a thread", {root});
  deliver(taken, kStream);
  dispatch_takes_work = false;
  const nostr::Event waiting = message(stranger, "also in a thread", {root});
  deliver(waiting, kStream);
  ASSERT_TRUE(eventually([&] { return reacted_to(waiting); }));
  EXPECT_FALSE(reacted_to(taken));
  EXPECT_TRUE(task_routing::take_deferred_seen(taken.id.to_hex())) << "still deferred";
  EXPECT_FALSE(task_routing::take_deferred_seen(waiting.id.to_hex()));
}

TEST_F(LoopRoutingTest, MidTurnModes) {
  struct Case {
    const char* what;
    MultipleEventHandling mode;
    bool by_owner;
    bool steer_room;
    std::optional<Signal> signal;
  };
  const Case cases[] = {
      {"queue", MultipleEventHandling::Queue, true, true, std::nullopt},
      {"interrupt", MultipleEventHandling::Interrupt, false, false, Signal{Signal::Interrupt{}}},
      {"owner-interrupt, a stranger", MultipleEventHandling::OwnerInterrupt, false, false,
       std::nullopt},
      {"owner-interrupt, the owner", MultipleEventHandling::OwnerInterrupt, true, false,
       Signal{Signal::Interrupt{}}},
      {"steer taken natively", MultipleEventHandling::Steer, true, true, std::nullopt},
      {"steer without a steer channel", MultipleEventHandling::Steer, false, false,
       Signal{Signal::Steer{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    routing(c.mode);
    auto control = start_turn(kStream, c.steer_room);
    const nostr::Event late = message(c.by_owner ? owner_keys : stranger, "one more thing");
    deliver(late, kStream);
    auto sent = control.try_recv();
    EXPECT_EQ(sent.has_value(), c.signal.has_value());
    if (sent && c.signal) {
      EXPECT_EQ(*sent, *c.signal);
    }
    const auto view = harness.queue->inspect(kStream);
    const bool withheld = !view.withheld.empty() && view.withheld.back() == late.id.to_hex();
    EXPECT_EQ(withheld, c.mode == MultipleEventHandling::Steer && c.steer_room);
    EXPECT_EQ(router.request_count(), 0u) << "routing is off: no question";
  }
  // The steer that went in carries the owner's standing; an unanswered steer is released.
  ASSERT_TRUE(steer_rx);
  auto request = steer_rx->try_recv();
  ASSERT_TRUE(request.has_value());
  ASSERT_EQ(request->text.size(), 1u);
  EXPECT_TRUE(request->text[0].starts_with(
      "[New message — arrived while you were working]\n\n[Tavrel event: @rule]\nEvent ID: "));
  EXPECT_NE(request->text[0].find("Standing: "), std::string::npos);
  request->reply.reset();
  auto ack = rt.block_on(steer_acks.second.recv());
  ASSERT_TRUE(ack.has_value());
  EXPECT_FALSE(ack->ack) << "closed unanswered";
  const std::string id = ack->event_id;
  loop->on_steer_ack(std::move(*ack));
  EXPECT_TRUE(harness.queue->inspect(kStream).withheld.empty());
  EXPECT_TRUE(harness.queue->is_queued(kStream, id)) << "back for a turn of its own";
  EXPECT_TRUE(logs.contains(Level::kInfo, kHarnessLogTarget, "non-cancelling steer ack received"));
}

TEST_F(LoopRoutingTest, TwoQuickSteersTheSecondFallsBack) {
  routing(MultipleEventHandling::Steer);
  auto control = start_turn(kStream, true);
  deliver(message(stranger, "first"), kStream);
  EXPECT_FALSE(control.try_recv().has_value());
  deliver(message(stranger, "second"), kStream);
  auto sent = control.try_recv();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, Signal{Signal::Steer{}});
  const auto fallback =
      logs.find(Level::kInfo, kHarnessLogTarget,
                "non-cancelling steer not accepted — falling back to cancel+merge");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].field("error")->value, "no available capacity");
}

TEST_F(LoopRoutingTest, RouterDecidesWhetherAMidTurnMessageIsSeparate) {
  env.set(task_routing::kSwitchVar, "true");
  routing(MultipleEventHandling::Interrupt);

  // "separate": kept apart for a turn of its own, the running turn is left alone.
  router.script({.status = 200, .body = R"({"relation":"separate"})"});
  auto control = start_turn(kStream, false);
  const nostr::Event apart = message(stranger, "unrelated: what is the weather");
  deliver(apart, kStream);
  EXPECT_FALSE(control.try_recv().has_value());
  EXPECT_TRUE(logs.contains(Level::kInfo, kHarnessLogTarget,
                            "mid-turn message is a separate request — queued for its own turn"));
  EXPECT_EQ(harness.queue->inspect(kStream).separate_marks.count(apart.id.to_hex()), 1u);

  // "same", an answer too late, or a DM (never asked): the mode applies.
  struct Case {
    const char* what;
    base::Uuid channel;
    std::optional<test::ScriptedResponse> answer;
  };
  const Case cases[] = {
      {"same", kStream, test::ScriptedResponse{.status = 200, .body = R"({"relation":"same"})"}},
      {"too late", kStream,
       test::ScriptedResponse{
           .status = 200, .body = R"({"relation":"separate"})", .delay = 2500ms}},
      {"direct message", kDm, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t asked_before = router.request_count();
    if (c.answer) router.script(*c.answer);
    auto turn = start_turn(c.channel, false);
    deliver(message(owner_keys, "and another thing"), c.channel);
    auto sent = turn.try_recv();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, Signal{Signal::Interrupt{}});
    EXPECT_EQ(router.request_count(), asked_before + (c.answer ? 1 : 0));
  }
}

}  // namespace
}  // namespace tavrel
