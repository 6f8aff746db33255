// The conversation read of a turn: which read a batch gets, the bad thread root, the thread
// total, and the profile lookup with the owner's key, against a fake relay.
#include "pool/conversation_read.hpp"

#include <gtest/gtest.h>

#include "harness/pool/pool_fixture.hpp"

namespace tavrel::pool {
namespace {

using namespace test;

// Adds an owner key to the pool fixture, along with helpers to build channel messages and to list
// the kinds each history search asked for.
class ConversationReadTest : public PoolFixture {
 protected:
  // n goes into the first field of PromptContext and is the conversation limit. The tests vary it:
  // 0 skips history, 2 forces truncation, 5 covers everything stored.
  PromptContext context(std::uint32_t n = 5) {
    return PromptContext{n, make_client(), agent_keys->public_key(), owner.public_key(),
                         test_limits()};
  }
  // Builds a kind 9 event that always carries the channel's h tag, followed by any extra tags.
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
      // Uses the request's last filter. Searches asking only for kind 0 are profile lookups and
      // are left out.
      const json& first = seen.body.back();
      if (first.contains("kinds") && first["kinds"] != json::array({0})) {
        out.push_back(first["kinds"]);
      }
    }
    return out;
  }
  std::string hex(const nostr::Keys& keys) const { return keys.public_key().to_hex(); }

  nostr::Keys owner = nostr::Keys::generate();
  // A thread or channel read asks for these kinds; a top-level DM read asks for the same kinds
  // plus 41013.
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

  // A reply whose e tag marks a root gives a thread read even in a DM channel. A top-level message
  // gives a DM read or a channel read depending on the channel type, and without channel info it
  // falls back to a channel read.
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
    // Resetting the events and counting earlier searches first lets each case check that it added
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
  // The first root is one character short of 64; the second is 64 characters long but ends in a
  // non-hex letter. Both must be rejected.
  for (const std::string& root : {std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    logs.clear();
    const json last = message(bob, kTime, "reply", {{"e", root, "", "root"}});
    auto reading = run(read_conversation(batch_of({last}), std::nullopt, context()));
    // No conversation is returned, but the read still completes.
    EXPECT_FALSE(reading.conversation);
    const auto records =
        logs.find(Level::kWarn, "tavrel_acp::pool",
                  "invalid root_event_id (expected 64 hex chars) — skipping thread context fetch");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("channel_id")->value, kChannelText);
  }
  // Over both roots, no history search of any kind was made.
  EXPECT_TRUE(history_kinds().empty());  // no thread read, and no channel read instead
}

TEST_F(ConversationReadTest, TruncatedThreadAsksForItsTotal) {
  const json root = message(alice, kTime, "root");
  const std::string root_id = root["id"];
  std::vector<json> store{root};
  // The store holds the root followed by four replies, the last of which becomes the batch.
  for (int i = 1; i <= 4; ++i) {
    store.push_back(
        message(bob, kTime + i, "r" + std::to_string(i), {{"e", root_id, "", "reply"}}));
  }
  relay->set_events(store);
  const auto last = batch_of({store.back()});

  // A limit of 5 fits every reply, so the thread is not truncated and no count request is made.
  auto conversation = run(fetch_conversation_context(last, std::nullopt, context(5)));
  ASSERT_TRUE(conversation);
  EXPECT_FALSE(conversation->truncated);
  EXPECT_TRUE(relay->requests("/count").empty());

  // n = 2: three replies fetched (n + 1), four counted.
  conversation = run(fetch_conversation_context(last, std::nullopt, context(2)));
  ASSERT_TRUE(conversation);
  EXPECT_TRUE(conversation->truncated);
  EXPECT_EQ(conversation->messages.size(), 3u);
  // The total here comes from the /count answer; compare it with the value kept when counting
  // fails below.
  EXPECT_EQ(conversation->total, 5u);
  EXPECT_EQ(relay->requests("/count").size(), 1u);

  // A failed count keeps the parse's total.
  relay->script("/count", error_reply());
  conversation = run(fetch_conversation_context(last, std::nullopt, context(2)));
  ASSERT_TRUE(conversation);
  EXPECT_EQ(conversation->total, 4u);
}

TEST_F(ConversationReadTest, ProfilesOfBatchHistoryAndOwner) {
  const json earlier = message(alice, kTime, "earlier");
  // Profiles exist for alice and the owner, but none for bob.
  relay->set_events({earlier, signed_event(alice, 0, kTime, {}, R"({"name":"Alice"})"),
                     signed_event(owner, 0, kTime, {}, R"({"name":"Owner"})")});
  // The p tag mentions the owner, so the owner is collected from the batch before being added
  // again.
  const json last = message(bob, kTime + 1, "hi", {{"p", hex(owner)}});

  // Limit 0: no history search, but the batch's author, mention and the owner are looked up;
  // the owner, already collected from the mention, is listed once.
  auto reading = run(read_conversation(batch_of({last}), std::nullopt, context(0)));
  EXPECT_FALSE(reading.conversation);
  ASSERT_TRUE(reading.profiles);
  EXPECT_EQ(reading.profiles->at(hex(owner)).display_name, "Owner");
  auto searches = relay->requests("/query");
  // With limit 0 the only search is the profile search.
  ASSERT_EQ(searches.size(), 1u);
  std::vector<std::string> sorted{hex(bob), hex(owner)};
  std::sort(sorted.begin(), sorted.end());
  // The authors are sent sorted, and the owner, already mentioned, is not repeated.
  EXPECT_EQ(searches[0].body[0]["authors"], json(sorted));

  // With history: its authors join, and the owner is appended after the sorted keys.
  const json plain_last = message(bob, kTime + 1, "hi");
  reading = run(read_conversation(batch_of({plain_last}), std::nullopt, context(5)));
  ASSERT_TRUE(reading.conversation);
  ASSERT_TRUE(reading.profiles);
  EXPECT_EQ(reading.profiles->at(hex(alice)).display_name, "Alice");
  searches = relay->requests("/query");
  // Three searches in all: the profile search from the first read, then this read's history search
  // and its profile search.
  ASSERT_EQ(searches.size(), 3u);
  std::vector<std::string> people{hex(alice), hex(bob)};
  std::sort(people.begin(), people.end());
  people.push_back(hex(owner));
  EXPECT_EQ(searches[2].body[0]["authors"], json(people));

  // An empty batch reads nothing but still asks for the owner's profile.
  reading = run(read_conversation(queue::FlushBatch{}, std::nullopt, context(5)));
  EXPECT_FALSE(reading.conversation);
  ASSERT_TRUE(reading.profiles);
  EXPECT_EQ(relay->requests("/query").back().body[0]["authors"], json::array({hex(owner)}));
}

}  // namespace
}  // namespace tavrel::pool
