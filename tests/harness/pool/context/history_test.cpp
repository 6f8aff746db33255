// History reads: the message conversion, the three readers, the exact searches and their
// retry rules against a fake relay, every warning text, and the thread total.
#include "pool/context/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "base/ascii.hpp"
#include "harness/pool/pool_fixture.hpp"

namespace tavrel::pool {
namespace {

using namespace test;

// A well-formed lowercase 64-hex thread root.
const std::string kRoot = std::string(64, 'a');

// An unsigned event built directly; the author defaults to 64 'b' characters and the kind to 9.
json raw_event(std::string id, std::uint64_t created_at, std::string content,
               std::string author = std::string(64, 'b'), json tags = json::array(), int kind = 9) {
  return json{{"id", std::move(id)},      {"pubkey", std::move(author)},
              {"created_at", created_at}, {"kind", kind},
              {"tags", std::move(tags)},  {"content", std::move(content)}};
}

std::vector<std::string> contents(const queue::ConversationContext& context) {
  std::vector<std::string> out;
  for (const auto& m : context.messages) out.push_back(m.content);
  return out;
}

TEST(JsonToContextMessage, AuthorTimeAndText) {
  // The expected strings show UTC times with "+00:00". Years past 9999 get a "+" and years before
  // 1 a "-". Seconds beyond the date range print as the raw integer. A value above int64's
  // maximum, or a float, bool or absent member, gives "unknown". A string is kept as it is.
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    json created_at;  // null: member absent
    std::string timestamp;
  } cases[] = {
      {1709294400, "2024-03-01T12:00:00+00:00"},
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {253402300799, "9999-12-31T23:59:59+00:00"},
      {253402300800, "+10000-01-01T00:00:00+00:00"},
      {-62167219201, "-0001-12-31T23:59:59+00:00"},
      {8210266876799, "+262142-12-31T23:59:59+00:00"},
      {8210266876800, "8210266876800"},
      {-8334601228800, "-262143-01-01T00:00:00+00:00"},
      {-8334601228801, "-8334601228801"},
      {max, std::to_string(max)},
      {min, std::to_string(min)},
      {static_cast<std::uint64_t>(max) + 1, "unknown"},
      {"yesterday", "yesterday"},
      {1.5, "unknown"},
      {true, "unknown"},
      {nullptr, "unknown"},
  };
  for (const auto& c : cases) {
    json event = {{"pubkey", "ab"}, {"content", "hi"}};
    if (!c.created_at.is_null()) event["created_at"] = c.created_at;
    auto message = json_to_context_message(event);
    ASSERT_TRUE(message) << c.created_at;
    EXPECT_EQ(message->timestamp, c.timestamp) << c.created_at;
  }

  // A non-string pubkey makes the author "unknown". Missing or non-string content, or a non-object
  // event, gives no message at all.
  auto no_author = json_to_context_message({{"content", "x"}, {"pubkey", 7}});
  ASSERT_TRUE(no_author);
  EXPECT_EQ(no_author->author, "unknown");
  EXPECT_FALSE(json_to_context_message({{"content", 5}, {"pubkey", "ab"}}));
  EXPECT_FALSE(json_to_context_message({{"pubkey", "ab"}}));
  EXPECT_FALSE(json_to_context_message(json::array({"content"})));
}

TEST(IsThreadReplyJson, OnlyMarkedETags) {
  struct Case {
    json tags;
    bool reply;
  } cases[] = {
      {json::array({json::array({"e", "x", "", "reply"})}), true},
      {json::array({json::array({"e", "x", "wss://r", "root", "extra"})}), true},
      {json::array({json::array({"e", "x", ""})}), false},
      {json::array({json::array({"e", "x", "", "mention"})}), false},
      {json::array({json::array({"q", "x", "", "reply"})}), false},
      {json::array({json::array({"e", "x", "", 4})}), false},
      {json::array({"e", json::array({"p", "x"}), json::array({"e", "x", "", "root"})}), true},
      {json::object(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_thread_reply_json({{"tags", c.tags}}), c.reply) << c.tags;
  }
  EXPECT_FALSE(is_thread_reply_json({{"content", "x"}}));
}

TEST(ParseChannelResponse, TopLevelMessagesNewestN) {
  const json marked = json::array({json::array({"e", kRoot, "", "reply"})});
  // 2n top-level messages, given newest first: the newest n, oldest first, total n + 1.
  json reply = json::array();
  for (int i = 5; i >= 0; --i) reply.push_back(raw_event("", kTime + i, "m" + std::to_string(i)));
  // Six top-level messages and n = 3 keep m3 to m5, oldest first. The total n + 1 = 4 marks that
  // more exist.
  auto context = parse_nostr_channel_response(reply, 3);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->kind, queue::ConversationKind::Channel);
  EXPECT_EQ(contents(*context), (std::vector<std::string>{"m3", "m4", "m5"}));
  EXPECT_TRUE(context->truncated);
  EXPECT_EQ(context->total, 4u);

  // 3n events of which n are top-level: truncated by the raw count alone.
  reply = json::array();
  // Six thread replies and three top-level messages, nine events in all for n = 3.
  for (int i = 0; i < 6; ++i) reply.push_back(raw_event("", kTime + i, "thread", "b", marked));
  for (int i = 0; i < 3; ++i) reply.push_back(raw_event("", kTime + i, "top" + std::to_string(i)));
  context = parse_nostr_channel_response(reply, 3);
  ASSERT_TRUE(context);
  EXPECT_EQ(contents(*context), (std::vector<std::string>{"top0", "top1", "top2"}));
  EXPECT_TRUE(context->truncated);
  EXPECT_EQ(context->total, 4u);

  // Fewer than n: not truncated; an unreadable event and a string time (key 0, first).
  reply = json::array({raw_event("", kTime, "b"), raw_event("", 0, "bad"), "junk"});
  reply[1]["content"] = 5;
  reply.push_back(raw_event("", 0, "a"));
  // Index 3 is the event just appended.
  reply[2 + 1]["created_at"] = "not a date";
  context = parse_nostr_channel_response(reply, 3);
  ASSERT_TRUE(context);
  EXPECT_EQ(contents(*context), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(context->messages[0].timestamp, "not a date");
  EXPECT_FALSE(context->truncated);
  EXPECT_EQ(context->total, 2u);

  // A time held as a signed integer (JSON built in code) sorts by its value.
  reply = json::array({raw_event("", kTime + 5, "late"), raw_event("", kTime + 1, "early")});
  // Mixing a signed and an unsigned created_at still orders by value.
  reply[0]["created_at"] = static_cast<std::int64_t>(kTime + 5);
  context = parse_nostr_channel_response(reply, 3);
  ASSERT_TRUE(context);
  EXPECT_EQ(contents(*context), (std::vector<std::string>{"early", "late"}));

  // Only thread replies, or an answer that is not an array, give nullopt.
  EXPECT_FALSE(
      parse_nostr_channel_response(json::array({raw_event("", kTime, "r", "b", marked)}), 3));
  EXPECT_FALSE(parse_nostr_channel_response(json::object(), 3));
}

TEST(ParseDmResponse, MessagesSinceTheNewestResetMarker) {
  // Two reset markers (kind 41013); the newer sits at kTime + 5. Messages from that second on are
  // kept: "same second" and the kind 40002 "after". Older messages are dropped, and the markers
  // themselves are not shown.
  json reply = json::array({
      raw_event("", kTime + 10, "after", "b", json::array(), 40002),
      raw_event("", kTime + 5, "", "b", json::array(), 41013),
      raw_event("", kTime + 5, "same second"),
      raw_event("", kTime + 4, "before newer marker"),
      raw_event("", kTime + 1, "", "b", json::array(), 41013),
      raw_event("", kTime, "before both"),
  });
  auto context = parse_nostr_dm_response(reply, 12);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->kind, queue::ConversationKind::Dm);
  EXPECT_EQ(contents(*context), (std::vector<std::string>{"same second", "after"}));
  EXPECT_FALSE(context->truncated);
  EXPECT_EQ(context->total, 2u);

  // n candidates: truncated, total n + 1.
  context = parse_nostr_dm_response(
      json::array({raw_event("", kTime + 1, "b"), raw_event("", kTime, "a")}), 2);
  ASSERT_TRUE(context);
  EXPECT_EQ(contents(*context), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(context->truncated);
  EXPECT_EQ(context->total, 3u);

  EXPECT_FALSE(parse_nostr_dm_response(
      json::array({raw_event("", kTime, "", "b", json::array(), 41013)}), 12));
  // A JSON string, not an array, gives nullopt.
  EXPECT_FALSE(parse_nostr_dm_response("[]", 12));
}

class ParseThread : public ::testing::Test {
 protected:
  nostr::Keys agent = nostr::Keys::generate();
  std::string agent_hex = agent.public_key().to_hex();
  // 63 'c' characters plus the last digit of i give distinct 64-character ids for i from 0 to 9.
  std::string id(int i) { return std::string(63, 'c') + std::to_string(i % 10); }
};

TEST_F(ParseThread, RootFirstThenDistinctRepliesOldestFirst) {
  // The root and one reply each appear twice; one root and two distinct replies come out, ordered
  // by time.
  json reply = json::array({
      raw_event(kRoot, kTime, "stale root copy"),
      raw_event(id(1), kTime + 2, "second"),
      raw_event(id(0), kTime + 1, "first"),
      raw_event(kRoot, kTime, "root"),
      raw_event(id(1), kTime + 2, "second again"),
  });
  auto read = parse_nostr_thread_response_with_meta(reply, kRoot, 12, agent.public_key());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->root_found);
  EXPECT_EQ(read->context.kind, queue::ConversationKind::Thread);
  EXPECT_EQ(contents(read->context), (std::vector<std::string>{"root", "first", "second"}));
  EXPECT_FALSE(read->context.truncated);
  // The total counts the root and the two distinct replies.
  EXPECT_EQ(read->context.total, 3u);

  // Without the root: the replies alone, and the total counts replies only.
  read = parse_nostr_thread_response_with_meta(json::array({reply[1], reply[2]}), kRoot, 12,
                                               agent.public_key());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->root_found);
  EXPECT_EQ(read->context.total, 2u);

  EXPECT_FALSE(parse_nostr_thread_response_with_meta(json::array(), kRoot, 12, agent.public_key()));
  // The root is compared byte for byte.
  read = parse_nostr_thread_response_with_meta(json::array({raw_event(kRoot, kTime, "root")}),
                                               std::string(64, 'A'), 12, agent.public_key());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->root_found);
}

TEST_F(ParseThread, KeepsTheAgentsLatestReplyInView) {
  // Six replies, n = 3; the agent wrote replies 0 and 1 (same second: the later one in the
  // answer counts), both older than the newest three.
  json reply = json::array({raw_event(kRoot, kTime, "root")});
  reply.push_back(raw_event(id(0), kTime + 1, "agent early", agent_hex));
  // The uppercase author hex still counts as the agent.
  reply.push_back(raw_event(id(1), kTime + 1, "agent latest", base::ascii_uppercase(agent_hex)));
  for (int i = 2; i < 6; ++i) reply.push_back(raw_event(id(i), kTime + i, "r" + std::to_string(i)));
  // The newest three are r3 to r5; the agent's latest reply takes the place of the oldest kept,
  // r3. The total 7 is the root and all six replies.
  auto read = parse_nostr_thread_response_with_meta(reply, kRoot, 3, agent.public_key());
  ASSERT_TRUE(read);
  EXPECT_EQ(contents(read->context),
            (std::vector<std::string>{"root", "agent latest", "r4", "r5"}));
  EXPECT_TRUE(read->context.truncated);
  EXPECT_EQ(read->context.total, 7u);

  // With n = 0 nothing is kept and nothing is put back.
  read = parse_nostr_thread_response_with_meta(reply, kRoot, 0, agent.public_key());
  ASSERT_TRUE(read);
  EXPECT_EQ(contents(read->context), (std::vector<std::string>{"root"}));
}

TEST(ThreadTotal, RaisedNeverLowered) {
  queue::ConversationContext context;
  context.total = 14;
  // With the root found, the total becomes the larger of itself and count + 1. 9 + 1 = 10 leaves
  // 14, and 20 + 1 = 21 raises it. Without the root, 30 is taken as is.
  raise_thread_total(context, 9, true);
  EXPECT_EQ(context.total, 14u);
  raise_thread_total(context, 20, true);
  EXPECT_EQ(context.total, 21u);
  raise_thread_total(context, 30, false);
  EXPECT_EQ(context.total, 30u);
}

class HistoryFetch : public PoolFixture {
 protected:
  // `extra` is a JSON array of string arrays, each parsed into a tag after the "h" tag.
  json message(const nostr::Keys& author, std::uint64_t at, std::string text, json extra = {}) {
    std::vector<nostr::Tag> tags{{"h", kChannelText}};
    for (const auto& t : extra)
      tags.push_back(*nostr::Tag::parse(t.get<std::vector<std::string>>()));
    return signed_event(author, 9, at, std::move(tags), std::move(text));
  }
  std::string agent_hex() const { return agent_keys->public_key().to_hex(); }
};

TEST_F(HistoryFetch, ExactSearchesWithSaturatingLimits) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  const auto root = *nostr::EventId::from_hex(kRoot);
  struct Case {
    std::uint32_t n;
    std::uint64_t thread_limit;
    std::uint64_t channel_limit;
  } cases[] = {{12, 13, 36}, {max / 3 + 1, max / 3 + 2, max}, {max, max, max}};
  for (const auto& c : cases) {
    relay->set_events({});
    const auto before = relay->requests().size();
    // The root is passed in uppercase, yet the filters below carry the lowercase kRoot.
    run(fetch_thread_context(make_client(), kChannel, base::ascii_uppercase(kRoot), c.n,
                             agent_keys->public_key(), test_limits()));
    run(fetch_channel_context(make_client(), kChannel, c.n, test_limits()));
    run(fetch_dm_context(make_client(), kChannel, c.n, test_limits()));
    run(fetch_thread_total(make_client(), thread_total_filter(kChannel, root), test_limits()));
    const auto seen = relay->requests();
    // Thread and DM reads retry an empty answer; the channel read does not.
    ASSERT_EQ(seen.size() - before, 6u);
    const json channel_tag = json::array({kChannelText});
    const json thread_messages = {{"#e", json::array({kRoot})},
                                  {"#h", channel_tag},
                                  {"kinds", json::array({9, 40002})},
                                  {"limit", c.thread_limit}};
    json own = thread_messages;
    own["authors"] = json::array({agent_hex()});
    const json by_id = {{"ids", json::array({kRoot})}};
    EXPECT_EQ(seen[before].path, "/query");
    // The thread search sends three filters at once: the root by id, the thread's messages, and
    // the same with the agent as author.
    EXPECT_EQ(seen[before].body, json::array({by_id, thread_messages, own}));
    const json channel = {
        {"#h", channel_tag}, {"kinds", json::array({9, 40002})}, {"limit", c.channel_limit}};
    EXPECT_EQ(seen[before + 2].body, json::array({channel}));
    const json dm = {
        {"#h", channel_tag}, {"kinds", json::array({9, 40002, 41013})}, {"limit", c.n}};
    EXPECT_EQ(seen[before + 3].body, json::array({dm}));
    // The count filter is the thread filter with limit 0, sent to /count.
    json total = thread_messages;
    total["limit"] = 0;
    EXPECT_EQ(seen[before + 5].path, "/count");
    EXPECT_EQ(seen[before + 5].body, json::array({total}));
  }
}

TEST_F(HistoryFetch, RetryRulesOfTheThreeReads) {
  const json marked = json::array({json::array({"e", kRoot, "", "root"})});
  // Only thread replies in the channel: the channel read ends without a second search.
  relay->set_events({message(alice, kTime, "in a thread", marked)});
  // The channel read gets a non-empty answer with nothing top-level, and does not search again.
  EXPECT_FALSE(run(fetch_channel_context(make_client(), kChannel, 5, test_limits())));
  EXPECT_EQ(relay->requests().size(), 1u);

  // Only a reset marker: the DM read searches twice, the pause apart, and gives nothing.
  relay->set_events({signed_event(alice, 41013, kTime, {{"h", kChannelText}}, "")});
  EXPECT_FALSE(run(fetch_dm_context(make_client(), kChannel, 5, test_limits())));
  auto seen = relay->requests();
  // Index 0 is the channel search; the DM's two searches are at 1 and 2.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GE(seen[2].at - seen[1].at, test_limits().retry_pause);

  // A failed first search, then an answer.
  relay->set_events({message(alice, kTime, "hello")});
  // The first search fails and the second returns the message, so the channel read does retry a
  // failure.
  relay->script("/query", error_reply());
  auto context = run(fetch_channel_context(make_client(), kChannel, 5, test_limits()));
  ASSERT_TRUE(context);
  EXPECT_EQ(contents(*context), (std::vector<std::string>{"hello"}));
}

TEST_F(HistoryFetch, EveryFailedAttemptWarns) {
  using Read = std::function<bool()>;
  struct Case {
    std::string name;
    Read read;
  };
  const std::vector<Case> reads = {
      {"thread",
       [&] {
         return run(fetch_thread_context(make_client(), kChannel, kRoot, 5,
                                         agent_keys->public_key(), test_limits()))
             .has_value();
       }},
      {"channel",
       [&] {
         return run(fetch_channel_context(make_client(), kChannel, 5, test_limits())).has_value();
       }},
      {"DM",
       [&] {
         return run(fetch_dm_context(make_client(), kChannel, 5, test_limits())).has_value();
       }},
  };
  for (const auto& c : reads) {
    logs.clear();
    // A slow reply and then an error use up both attempts of each read.
    relay->script("/query", slow_reply());
    relay->script("/query", error_reply());
    EXPECT_FALSE(c.read()) << c.name;
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 2u) << c.name;
    EXPECT_EQ(records[0].message, c.name + " context fetch timed out — will retry");
    EXPECT_EQ(records[1].message,
              c.name + " context fetch failed: " + http_500_text() + " — will retry");
    for (const auto& r : records) {
      EXPECT_EQ(r.level, Level::kWarn);
      EXPECT_EQ(r.target, "tavrel_acp::pool");
      ASSERT_NE(r.field("channel_id"), nullptr);
      EXPECT_EQ(r.field("channel_id")->value, kChannelText);
      // Only the thread read's warnings carry the root field.
      EXPECT_EQ(r.field("root") != nullptr, c.name == "thread");
      if (c.name == "thread") {
        EXPECT_EQ(r.field("root")->value, kRoot);
      }
    }
  }
}

TEST_F(HistoryFetch, ThreadReadAndItsTotal) {
  const json root_event = message(alice, kTime, "root?");
  const std::string root = root_event["id"];
  const json e_root = json::array({json::array({"e", root, "", "root"})});
  std::vector<json> store{root_event};
  // Six bob replies follow, and the agent's reply is dated kTime + 1, older than all but r1.
  for (int i = 1; i <= 6; ++i)
    store.push_back(message(bob, kTime + i, "r" + std::to_string(i), e_root));
  store.push_back(signed_event(*agent_keys, 9, kTime + 1,
                               {{"h", kChannelText}, {"e", root, "", "reply"}}, "agent said"));
  relay->set_events(store);

  // With n = 3, the newest n + 1 = 4 replies (r3 to r6) are fetched, and the agent's reply comes
  // through its own filter.
  auto read = run(fetch_thread_context(make_client(), kChannel, root, 3, agent_keys->public_key(),
                                       test_limits()));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->root_found);
  // The agent's reply is too old for the newest n + 1 but comes through its own filter, and
  // takes the place of the oldest kept reply.
  EXPECT_EQ(contents(read->context), (std::vector<std::string>{"root?", "agent said", "r5", "r6"}));
  EXPECT_TRUE(read->context.truncated);
  EXPECT_EQ(read->context.total, 6u);  // 5 distinct replies fetched, and the root

  // With room for every reply, the agent's reply comes through both filters and counts once.
  read = run(fetch_thread_context(make_client(), kChannel, root, 10, agent_keys->public_key(),
                                  test_limits()));
  ASSERT_TRUE(read);
  const auto all = contents(read->context);
  EXPECT_EQ(all.size(), 8u);
  EXPECT_EQ(std::count(all.begin(), all.end(), "agent said"), 1);
  EXPECT_FALSE(read->context.truncated);
  // With n = 10, all seven replies and the root come back; the agent's reply is counted once.
  EXPECT_EQ(read->context.total, 8u);

  const auto filter = thread_total_filter(kChannel, *nostr::EventId::from_hex(root));
  // The count covers all seven replies tagged with the root; the root itself is not counted.
  EXPECT_EQ(run(fetch_thread_total(make_client(), filter, test_limits())), 7u);

  // Failures give nothing, with a debug line; an answer without a count gives nothing quietly.
  logs.clear();
  // Four failing answers in a row: an error, a timeout, a negative count and a non-object body.
  relay->script("/count", error_reply());
  relay->script("/count", slow_reply());
  relay->script("/count", body_reply(R"({"count":-1})"));
  relay->script("/count", body_reply("[7]"));
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(run(fetch_thread_total(make_client(), filter, test_limits())));
  }
  // Only the error and the timeout log; the /count URL appears in the error text.
  EXPECT_EQ(messages(Level::kDebug, "tavrel_acp::pool"),
            (std::vector<std::string>{"thread context count failed; using sentinel minimum: " +
                                          http_500_text("http://relay.test/count"),
                                      "thread context count timed out; using sentinel minimum"}));
  for (const auto& r : logs.records()) EXPECT_EQ(r.field("channel_id")->value, kChannelText);
}

}  // namespace
}  // namespace tavrel::pool
