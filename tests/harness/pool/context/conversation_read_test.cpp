// The conversation read of a turn: which read a batch gets, the bad thread root, the thread
// total, and the profile lookup with the owner's key, against a fake relay.
#include "pool/context/conversation_read.hpp"

#include <gtest/gtest.h>

#include "harness/config/env_guard.hpp"
#include "harness/pool/pool_fixture.hpp"
#include "support/fake_transport.hpp"
#include "task_routing/decide.hpp"

namespace tavrel::pool {
namespace {

using namespace test;

class ConversationReadTest : public PoolFixture {
 protected:
  // The context carries the history limit n and the owner's key used for the profile lookup.
  SharedPromptContext context(std::uint32_t n = 5) {
    auto c = make_context();
    c->context_message_limit = n;
    c->owner_pubkey = owner.public_key();
    return c;
  }
  json message(const nostr::Keys& author, std::uint64_t at, std::string text,
               std::vector<nostr::Tag> more = {}) {
    std::vector<nostr::Tag> tags{{"h", kChannelText}};
    for (auto& t : more) tags.push_back(std::move(t));
    return signed_event(author, 9, at, std::move(tags), std::move(text));
  }
  // The kinds each history search asked for, in order (profile searches left out).
  std::vector<json> history_kinds() const {
    std::vector<json> out;
    for (const auto& seen : relay->requests("/query")) {
      const json& first = seen.body.back();
      if (first.contains("kinds") && first["kinds"] != json::array({0})) {
        out.push_back(first["kinds"]);
      }
    }
    return out;
  }
  std::string hex(const nostr::Keys& keys) const { return keys.public_key().to_hex(); }

  nostr::Keys owner = nostr::Keys::generate();
  // Thread and channel reads ask for kinds 9 and 40002; the DM read also asks for 41013.
  const json kThreadKinds = json::array({9, 40002});
  const json kDmKinds = json::array({9, 40002, 41013});
};

TEST_F(ConversationReadTest, ChoosesTheReadByThreadRootAndChannelType) {
  const json root = message(alice, kTime, "root");
  const std::string root_id = root["id"];
  const json in_thread = message(bob, kTime + 1, "reply", {{"e", root_id, "", "root"}});
  const json top_level = message(bob, kTime + 2, "top");
  relay->set_events({root, in_thread, top_level});
  const queue::PromptChannelInfo dm{"bob", "dm"};
  const queue::PromptChannelInfo stream{"general", "stream"};

  // A reply rooted in a thread is a Thread read even in a DM channel. A top-level message is a Dm
  // read in a DM channel, and a Channel read in a stream or unresolved one.
  struct Case {
    std::string name;
    json last;
    std::optional<queue::PromptChannelInfo> info;
    queue::ConversationKind kind;
    json kinds;
  } cases[] = {
      {"thread in a DM channel", in_thread, dm, queue::ConversationKind::Thread, kThreadKinds},
      {"top level in a DM channel", top_level, dm, queue::ConversationKind::Dm, kDmKinds},
      {"top level in a channel", top_level, stream, queue::ConversationKind::Channel, kThreadKinds},
      {"unresolved channel", top_level, std::nullopt, queue::ConversationKind::Channel,
       kThreadKinds},
  };
  for (const auto& c : cases) {
    // The events are reset each case and the earlier searches counted, so each case must add
    // exactly one history search.
    relay->set_events({root, in_thread, top_level});
    const auto before = history_kinds().size();
    auto conversation = run(fetch_conversation_context(batch_of({c.last}), c.info, context()));
    ASSERT_TRUE(conversation) << c.name;
    EXPECT_EQ(conversation->kind, c.kind) << c.name;
    const auto kinds = history_kinds();
    ASSERT_EQ(kinds.size(), before + 1) << c.name;
    EXPECT_EQ(kinds.back(), c.kinds) << c.name;
  }
}

TEST_F(ConversationReadTest, InvalidThreadRootWarnsAndReadsNothing) {
  // One root is 63 hex characters; the other has 64 but ends in a non-hex 'g'.
  for (const std::string& root : {std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    logs.clear();
    const json last = message(bob, kTime, "reply", {{"e", root, "", "root"}});
    // The warning is cleared each time round, so each bad root yields exactly one record.
    auto reading = run(read_conversation(batch_of({last}), std::nullopt, context()));
    EXPECT_FALSE(reading.conversation);
    const auto records =
        logs.find(Level::kWarn, "tavrel_acp::pool",
                  "invalid root_event_id (expected 64 hex chars) — skipping thread context fetch");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("channel_id")->value, kChannelText);
  }
  // Over both bad roots, no history search of any kind was made.
  EXPECT_TRUE(history_kinds().empty());  // no thread read, and no channel read instead
}

TEST_F(ConversationReadTest, TruncatedThreadAsksForItsTotal) {
  const json root = message(alice, kTime, "root");
  const std::string root_id = root["id"];
  std::vector<json> store{root};
  for (int i = 1; i <= 4; ++i) {
    store.push_back(
        message(bob, kTime + i, "r" + std::to_string(i), {{"e", root_id, "", "reply"}}));
  }
  relay->set_events(store);
  const auto last = batch_of({store.back()});

  // With n = 5, the root and four replies all fit, so there is no truncation and no /count
  // request.
  auto conversation = run(fetch_conversation_context(last, std::nullopt, context(5)));
  ASSERT_TRUE(conversation);
  EXPECT_FALSE(conversation->truncated);
  EXPECT_TRUE(relay->requests("/count").empty());

  // n = 2: three replies fetched (n + 1), four counted.
  conversation = run(fetch_conversation_context(last, std::nullopt, context(2)));
  ASSERT_TRUE(conversation);
  EXPECT_TRUE(conversation->truncated);
  EXPECT_EQ(conversation->messages.size(), 3u);
  EXPECT_EQ(conversation->total, 5u);
  EXPECT_EQ(relay->requests("/count").size(), 1u);

  // A failed count keeps the parse's total.
  relay->script("/count", error_reply());
  // With the count failing, the total stays at the parse's 4.
  conversation = run(fetch_conversation_context(last, std::nullopt, context(2)));
  ASSERT_TRUE(conversation);
  EXPECT_EQ(conversation->total, 4u);
}

TEST_F(ConversationReadTest, ProfilesOfBatchHistoryAndOwner) {
  const json earlier = message(alice, kTime, "earlier");
  relay->set_events({earlier, signed_event(alice, 0, kTime, {}, R"({"name":"Alice"})"),
                     signed_event(owner, 0, kTime, {}, R"({"name":"Owner"})")});
  // Bob's message mentions the owner through a "p" tag.
  const json last = message(bob, kTime + 1, "hi", {{"p", hex(owner)}});

  // Limit 0: no history search, but the batch's author, mention and the owner are looked up;
  // the owner, already collected from the mention, is listed once.
  auto reading = run(read_conversation(batch_of({last}), std::nullopt, context(0)));
  EXPECT_FALSE(reading.conversation);
  ASSERT_TRUE(reading.profiles);
  EXPECT_EQ(reading.profiles->at(hex(owner)).display_name, "Owner");
  auto searches = relay->requests("/query");
  ASSERT_EQ(searches.size(), 1u);
  std::vector<std::string> sorted{hex(bob), hex(owner)};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(searches[0].body[0]["authors"], json(sorted));

  // With history: its authors join, and the owner is appended after the sorted keys.
  const json plain_last = message(bob, kTime + 1, "hi");
  // Three searches so far: the profile search above, then this history search and its profile
  // search.
  reading = run(read_conversation(batch_of({plain_last}), std::nullopt, context(5)));
  ASSERT_TRUE(reading.conversation);
  ASSERT_TRUE(reading.profiles);
  EXPECT_EQ(reading.profiles->at(hex(alice)).display_name, "Alice");
  searches = relay->requests("/query");
  ASSERT_EQ(searches.size(), 3u);
  std::vector<std::string> people{hex(alice), hex(bob)};
  std::sort(people.begin(), people.end());
  people.push_back(hex(owner));
  // The history's author alice joins bob in sorted order, and the owner, not otherwise collected
  // here, comes last.
  EXPECT_EQ(searches[2].body[0]["authors"], json(people));

  // An empty batch reads nothing but still asks for the owner's profile.
  reading = run(read_conversation(queue::FlushBatch{}, std::nullopt, context(5)));
  EXPECT_FALSE(reading.conversation);
  ASSERT_TRUE(reading.profiles);
  EXPECT_EQ(relay->requests("/query").back().body[0]["authors"], json::array({hex(owner)}));
}

// The early reading: a thread where the agent already answered, so its own profile name is known
// from the history's authors.
class EarlyReadingTest : public ConversationReadTest {
 protected:
  // Routing settings point at an unreachable local address; the fake transport answers every
  // request instead. The thread holds alice's root and the agent's reply, with profiles for the
  // agent and bob.
  void SetUp() override {
    env.set(task_routing::kBaseUrlVar, "http://127.0.0.1:9/v1");
    env.set(task_routing::kApiKeyVar, "routing-key");
    const json root = message(alice, kTime, "who can review?");
    root_id = root["id"];
    relay->set_events({root,
                       signed_event(*agent_keys, 9, kTime + 1,
                                    {{"h", kChannelText}, {"e", root_id, "", "reply"}}, "I can"),
                       signed_event(*agent_keys, 0, kTime, {}, R"({"name":"Helper"})"),
                       signed_event(bob, 0, kTime, {}, R"({"name":"Bob"})")});
  }
  // Alice's message, two seconds after the root, with the root "e" tag appended after any other
  // tags.
  queue::FlushBatch thread_batch(std::string text, std::vector<nostr::Tag> more = {}) {
    more.push_back({"e", root_id, "", "root"});
    return batch_of({message(alice, kTime + 2, std::move(text), std::move(more))});
  }
  EarlyReading read(const queue::FlushBatch& batch, bool routing) {
    task_routing::DecideOptions options;
    // The fake router transport is handed in through the decide options.
    options.client = router;
    return run(read_early(batch, queue::PromptChannelInfo{"general", "stream"}, context(), routing,
                          options));
  }

  tavrel::test::EnvGuard env;
  std::string root_id;
  // The router always answers 200 with an audience of someone else.
  std::shared_ptr<tavrel::test::FakeTransport> router = tavrel::test::FakeTransport::answering(
      200, R"({"audience":"someone_else","ask":"chat","by":"quarn"})");
};

TEST_F(EarlyReadingTest, WrittenToSomeoneElseNeverAsksTheRouter) {
  for (const bool routing : {true, false}) {
    // The text names bob and carries his "p" tag, so the read notes it is written to someone else.
    // This holds with routing on or off, and the router is never asked.
    const auto early = read(thread_batch("@Bob could you take this?", {{"p", hex(bob)}}), routing);
    EXPECT_TRUE(early.read);
    EXPECT_TRUE(early.names_someone_else);
    EXPECT_FALSE(early.router_asked);
    EXPECT_FALSE(early.route);
    ASSERT_TRUE(early.conversation);
    EXPECT_EQ(early.conversation->kind, queue::ConversationKind::Thread);
    ASSERT_TRUE(early.profiles);
    // The agent's display name comes from its profile, found because it is one of the history's
    // authors.
    EXPECT_EQ(early.profiles->at(hex(*agent_keys)).display_name, "Helper");
  }
  // The same text naming the agent too is for the agent.
  const auto early = read(thread_batch("@Bob and @Helper, please look", {{"p", hex(bob)}}), false);
  EXPECT_FALSE(early.names_someone_else);
  EXPECT_TRUE(router->requests().empty());
}

TEST_F(EarlyReadingTest, RoutingOnAsksTheRouterWithTheConversation) {
  auto early = read(thread_batch("what do you think?"), true);
  EXPECT_FALSE(early.names_someone_else);
  EXPECT_TRUE(early.router_asked);
  ASSERT_TRUE(early.route);
  EXPECT_EQ(early.route->audience, keelbrook::task_routing::Audience::SomeoneElse);
  auto asked = router->requests();
  ASSERT_EQ(asked.size(), 1u);
  // The request goes to the base URL with "/task-routing" appended.
  EXPECT_EQ(asked[0].url, "http://127.0.0.1:9/v1/task-routing");
  const json input = json::parse(asked[0].body);
  EXPECT_EQ(input["request"], "what do you think?");
  // The history holds the root's text and the agent's reply prefixed with its display name.
  EXPECT_EQ(input["history"], json::array({"who can review?", "Helper: I can"}));

  // Routing off: no question, the rest as before.
  early = read(thread_batch("what do you think?"), false);
  EXPECT_FALSE(early.router_asked);
  EXPECT_FALSE(early.route);
  EXPECT_TRUE(early.conversation && early.profiles);

  // A batch that gives no router input: nobody is asked.
  early = read(thread_batch(" \n "), true);
  EXPECT_FALSE(early.router_asked);
  EXPECT_EQ(router->requests().size(), 1u);

  // An empty batch: no conversation, nothing written to anyone, no input.
  early = run(read_early(queue::FlushBatch{}, std::nullopt, context(), true, {router}));
  EXPECT_TRUE(early.read);
  EXPECT_FALSE(early.conversation);
  EXPECT_FALSE(early.names_someone_else);
  EXPECT_FALSE(early.router_asked);
}

}  // namespace
}  // namespace tavrel::pool
