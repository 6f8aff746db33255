/*
 * Tests task_routing_gate, which decides whether a flushed batch gets a turn, and
 * browser_thread_for, which finds a batch's thread root and trigger. The fixture loads the relay
 * with a thread root, the agent's reply to it and two profiles, seeds channel names for a stream
 * channel and a direct-message channel, and gives the gate a router transport that always answers
 * that the message is for someone else. A declined batch reports the reactions to clear and logs
 * its reason; an accepted one keeps the early reading and the channel info.
 */
#include "pool/turn/gate.hpp"

#include <gtest/gtest.h>

#include "harness/config/env_guard.hpp"
#include "harness/pool/pool_fixture.hpp"
#include "support/fake_transport.hpp"
#include "task_routing/seen.hpp"

namespace tavrel::pool::test {
namespace {

const base::Uuid kDm = *base::Uuid::parse("33333333-4444-4555-8666-777777777777");

// A thread in a channel where the agent ("Helper") already answered, and Bob is known.
class GateTest : public PoolFixture {
 protected:
  void SetUp() override {
    // Routing settings for the gate come from these environment variables.
    env.set(task_routing::kBaseUrlVar, "http://127.0.0.1:9/v1");
    env.set(task_routing::kApiKeyVar, "routing-key");
    const json root = signed_event(alice, 9, kTime, {{"h", kChannelText}}, "who can review?");
    root_id = root["id"];
    // The reply gives the thread an earlier answer by the agent; the kind-0 events give the agent
    // and the other user their display names.
    relay->set_events({root,
                       signed_event(*agent_keys, 9, kTime + 1,
                                    {{"h", kChannelText}, {"e", root_id, "", "reply"}}, "I can"),
                       signed_event(*agent_keys, 0, kTime, {}, R"({"name":"Helper"})"),
                       signed_event(bob, 0, kTime, {}, R"({"name":"Bob"})")});
    context = make_context(
        ChannelInfoSeed{{kChannel, {"general", "stream"}}, {kDm, {"Alice", "dm"}}});
  }
  // A message in the thread; one that starts with "@Bob" also mentions him.
  queue::FlushBatch thread_batch(std::string text, const base::Uuid& channel = kChannel) {
    std::vector<nostr::Tag> tags{{"h", channel.to_string()}, {"e", root_id, "", "root"}};
    // Only a leading mention adds a p tag with the other user's key.
    if (text.starts_with("@Bob")) tags.push_back({"p", bob.public_key().to_hex()});
    return batch_of({signed_event(alice, 9, kTime + 2, std::move(tags), std::move(text))},
                    channel);
  }
  GateDecision gate(queue::FlushBatch batch, bool routing = false) {
    task_routing::DecideOptions options;
    options.client = router;
    // run blocks until the gate has decided; routing is off by default, so the router is asked
    // only where a test passes true.
    return run(task_routing_gate(std::move(batch), context, routing, options));
  }

  tavrel::test::EnvGuard env;
  std::string root_id;
  std::shared_ptr<PromptContext> context;
  std::shared_ptr<tavrel::test::FakeTransport> router = tavrel::test::FakeTransport::answering(
      200, R"({"audience":"someone_else","ask":"chat","by":"quarn"})");
};

TEST_F(GateTest, AMessageForSomeoneElseGetsNoTurn) {
  auto batch = thread_batch("@Bob could you take this?");
  const std::string id = batch.events[0].event.id.to_hex();
  auto decision = gate(batch);
  // Without routing, naming another user is enough to decline; the event's id is returned so its
  // reaction can be cleared, and the log gives audience none.
  EXPECT_TRUE(decision.declined);
  EXPECT_EQ(decision.reactions_to_clear, std::vector<std::string>{id});
  auto lines = logs.find(log::Level::kInfo, "pool::task_routing",
                         "message is not for this agent — no turn");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("channel")->value, kChannelText);
  EXPECT_EQ(lines[0].field("names_someone_else")->value, "true");
  EXPECT_EQ(lines[0].field("audience")->value, "none");

  // Routed to someone else by the task router.
  logs.clear();
  // With routing on, the router's someone_else answer declines a message that names nobody, and
  // its by value is logged.
  decision = gate(thread_batch("what do you think?"), true);
  EXPECT_TRUE(decision.declined);
  lines = logs.find(log::Level::kInfo, "pool::task_routing",
                    "message is not for this agent — no turn");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("audience")->value, "someone_else");
  EXPECT_EQ(lines[0].field("by")->value, "quarn");
}

TEST_F(GateTest, TurnsThatGoOn) {
  auto accepted = gate(thread_batch("what do you think?"));
  EXPECT_FALSE(accepted.declined);
  EXPECT_TRUE(accepted.early.read) << "the reading is kept for the prompt";
  ASSERT_TRUE(accepted.channel_info);
  EXPECT_EQ(accepted.channel_info->channel_type, "stream");

  // A direct message never stays out: no early reading, even when it names someone else.
  auto dm = gate(thread_batch("@Bob could you take this?", kDm));
  EXPECT_FALSE(dm.declined);
  EXPECT_TRUE(dm.direct_message);
  EXPECT_FALSE(dm.early.read);

  // Work that continues an interrupted request is never declined.
  auto resumed = thread_batch("@Bob could you take this?");
  // Giving the batch interrupted events marks it as continuing earlier work.
  resumed.interrupted = thread_batch("earlier").events;
  EXPECT_FALSE(gate(resumed).declined);
  // All three calls ran with routing off, so the router was never asked.
  EXPECT_TRUE(router->requests().empty());
  EXPECT_FALSE(logs.contains(log::Level::kInfo, "pool::task_routing",
                             "message is not for this agent — no turn"));
}

TEST(BrowserThread, RootTriggerAndAuthors) {
  auto alice = nostr::Keys::generate();
  auto bob = nostr::Keys::generate();
  const std::string root(64, 'a');
  auto last = signed_event(alice, 9, kTime + 1, {{"e", root, "", "root"}}, "go");
  auto batch = batch_of({signed_event(alice, 9, kTime, {}, "first"), last});
  // The root comes from the last event's root tag and the trigger is that event's id.
  auto hold = browser_thread_for(batch);
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->channel, kChannel);
  EXPECT_EQ(hold->root, root);
  EXPECT_EQ(hold->trigger, std::string(last["id"]));

  auto mixed = batch_of({signed_event(bob, 9, kTime, {}, "first"),
                         signed_event(alice, 9, kTime + 1, {}, "no thread")});
  // Events by two authors give no trigger, and without a root tag the last event's own id serves
  // as root; an empty batch gives no thread at all.
  hold = browser_thread_for(mixed);
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->root, mixed.events.back().event.id.to_hex()) << "no thread: its own id";
  EXPECT_EQ(hold->trigger, std::nullopt) << "two authors: no trigger";
  EXPECT_FALSE(browser_thread_for(queue::FlushBatch{}));
}

}  // namespace
}  // namespace tavrel::pool::test
