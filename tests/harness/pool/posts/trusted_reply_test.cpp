// Trusted replies through a real RestClient over the fake relay: where a reply lands and the
// order of its tags, the error texts of each step, and the confirmation by id after a failed or
// late submission.
#include "pool/posts/trusted_reply.hpp"

#include <gtest/gtest.h>

#include "harness/pool/posts/posts_fixture.hpp"
#include "steer_scope.hpp"

namespace tavrel::pool {
namespace {

using namespace test;

const std::string kTrustedEventsUrl = "http://relay.test/events";

// Turns each tag into a vector of strings so whole tag lists compare directly.
std::vector<std::vector<std::string>> tags_of(const json& event) {
  std::vector<std::vector<std::string>> out;
  for (const json& t : event["tags"]) out.push_back(t.get<std::vector<std::string>>());
  return out;
}

class TrustedReply : public PostsFixture {
 protected:
  // Publishes to a batch of `events` in a channel of the given type ("dm" or "stream"; empty:
  // the type cannot be resolved).
  expected<std::string, acp::AcpError> publish(std::vector<json> events, std::string content,
                                               std::vector<nostr::Tag> extra = {},
                                               const std::string& channel_type = "",
                                               bool audience = false) {
    ReplyPublisher p = publisher(audience);
    ChannelInfoSeed seed;
    // An empty type leaves the seed empty, so the channel type cannot be resolved.
    if (!channel_type.empty()) seed[kChannel] = {"room", channel_type};
    p.channel_info = ChannelInfoResolver(make_client(), seed, test_limits());
    // Returns the stored reply's id, or the error of whichever step failed.
    return run(publish_trusted_reply_tagged(std::move(p), batch_of(std::move(events)),
                                            std::move(content), std::move(extra)));
  }
};

TEST_F(TrustedReply, PlacesAndTagsEachKindOfTrigger) {
  const std::string root = hex_of('a');
  const std::string parent = hex_of('b');
  const json top = message(kTime);
  const json in_thread = message(kTime + 1, {{"e", root, "", "root"}, {"e", parent, "", "reply"}});
  const json reply_only = message(kTime + 2, {{"e", parent, "", "reply"}});
  const std::string top_id = top["id"];
  const std::string thread_id = in_thread["id"];
  using Tags = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::vector<json> batch;
    std::string channel_type;
    bool audience;
    Tags tags;
  };
  // Rules shown by the cases: channel top level quotes the trigger; channel thread keeps only the
  // root, marked reply; DM thread gives root then trigger; DM top level has no quote; a lone reply
  // marker stands for the thread; an unknown type is placed as a channel; the last event of the
  // batch is the trigger. Extra tags follow placement and the audience tag comes last.
  const Case cases[] = {
      {"top level in a channel: quote, extras, audience",
       {top}, "stream", true,
       {{"h", kChannelText}, {"q", top_id}, {"x", "1"}, {"audience", "agent"}}},
      {"thread in a channel: the root alone, marked reply",
       {in_thread}, "stream", false, {{"h", kChannelText}, {"e", root, "", "reply"}, {"x", "1"}}},
      {"thread in a DM: root, then the trigger",
       {in_thread}, "dm", false,
       {{"h", kChannelText}, {"e", root, "", "root"}, {"e", thread_id, "", "reply"}, {"x", "1"}}},
      {"top level in a DM: no quote", {top}, "dm", false, {{"h", kChannelText}, {"x", "1"}}},
      {"a reply marker alone names the thread",
       {reply_only}, "stream", false, {{"h", kChannelText}, {"e", parent, "", "reply"}, {"x", "1"}}},
      {"unresolved channel type: placed as a channel",
       {top}, "", false, {{"h", kChannelText}, {"q", top_id}, {"x", "1"}}},
      {"several events: the last one is the trigger",
       {in_thread, top}, "stream", false, {{"h", kChannelText}, {"q", top_id}, {"x", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = publish(c.batch, "the answer", {{"x", "1"}}, c.channel_type, c.audience);
    ASSERT_TRUE(id) << id.error().to_string();
    const std::vector<json> replies = stored_of_kind(*relay, 9);
    ASSERT_FALSE(replies.empty());
    // The id returned is the stored event's id.
    EXPECT_EQ(replies.back()["id"], *id);
    EXPECT_EQ(replies.back()["content"], "the answer");
    EXPECT_EQ(replies.back()["pubkey"], agent_keys->public_key().to_hex());
    EXPECT_EQ(tags_of(replies.back()), c.tags);
  }
}

TEST_F(TrustedReply, RefusesWhatCannotBePlacedOrBuilt) {
  struct Case {
    const char* name;
    std::vector<json> batch;
    std::string content;
    std::string error;
  };
  // Each refusal happens before submission: no trigger, a root that is no 64-character id, and
  // content one byte over 65536.
  const Case cases[] = {
      {"no events", {}, "x", "Protocol error: trusted reply publish requires a triggering event"},
      {"root is no event id",
       {message(kTime, {{"e", "abc", "", "root"}})}, "x",
       "Protocol error: triggering thread root is invalid"},
      {"content over 65,536 bytes",
       {message(kTime)}, std::string(65537, 'y'),
       "Protocol error: trusted reply build failed: content exceeds maximum size of 65536 bytes "
       "(got 65537)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = publish(c.batch, c.content);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().to_string(), c.error);
  }
  EXPECT_TRUE(relay->requests("/events").empty());
}

TEST_F(TrustedReply, ContentOfExactlyTheLimitIsPublished) {
  // Exactly 65536 bytes is still accepted.
  EXPECT_TRUE(publish({message(kTime)}, std::string(65536, 'y')));
}

TEST_F(TrustedReply, ConfirmsByIdAfterAnErrorOrATimeout) {
  struct Case {
    const char* name;
    tavrel::test::FakeRelay::Reply submit;
    std::optional<tavrel::test::FakeRelay::Reply> confirm;
    std::optional<std::string> error;  // none: published
  };
  // "store_event" makes the relay keep the event despite its error or delay. A stored event is
  // confirmed as published. When the confirmation also fails, the submit's error is the one
  // reported.
  const Case cases[] = {
      {"late, but stored", {.delay = 10s, .store_event = true}, std::nullopt, std::nullopt},
      {"refused, but stored",
       {.status = 500, .body = "{}", .store_event = true},
       std::nullopt,
       std::nullopt},
      {"refused and not stored",
       {.status = 500, .body = "{}"},
       std::nullopt,
       "Protocol error: trusted reply publish failed: " + http_500_text(kTrustedEventsUrl)},
      {"late and not stored",
       {.delay = 10s},
       std::nullopt,
       "Protocol error: trusted reply publish timed out and could not be confirmed"},
      {"stored, but the confirmation is late",
       {.delay = 10s, .store_event = true},
       slow_reply(),
       "Protocol error: trusted reply publish timed out and could not be confirmed"},
      {"stored, but the confirmation fails",
       {.status = 500, .body = "{}", .store_event = true},
       error_reply(),
       "Protocol error: trusted reply publish failed: " + http_500_text(kTrustedEventsUrl)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay->script("/events", c.submit);
    if (c.confirm) relay->script("/query", *c.confirm);
    const auto queries_before = relay->requests("/query").size();
    const auto started = runtime::Clock::now();
    // Each case its own content: the same reply signed in the same second has the same id.
    auto id = publish({message(kTime)}, std::string("reply: ") + c.name, {}, "stream");
    // A 10s delay is cut to the 300ms submit limit plus the 300ms confirm limit.
    EXPECT_LT(runtime::Clock::now() - started, 2s);  // both limits held, nothing retried
    // Each case makes exactly one confirmation query.
    EXPECT_EQ(relay->requests("/query").size(), queries_before + 1);
    if (c.error) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(id) << id.error().to_string();
      const json filter = relay->requests("/query").back().body[0];
      // The confirmation asks for the one kind-9 event with the returned id.
      EXPECT_EQ(filter, json({{"ids", {*id}}, {"kinds", {9}}, {"limit", 1}}));
    }
  }
}

TEST_F(TrustedReply, APublishedReplyJoinsTheRunningTurnsPosts) {
  const queue::FlushBatch batch = batch_of({message(kTime)});
  // Marks a turn as running in the channel, so that published replies are counted as its posts.
  steer_scope::turn_started(kChannel);
  auto id = publish({message(kTime)}, "reply");
  ASSERT_TRUE(id);
  // A later message answering the reply belongs to the running turn.
  const nostr::Event answer =
      event_of(signed_event(bob, 9, kTime + 5, {{"h", kChannelText}, {"e", *id, "", "root"}}, "ok"));
  // scope gives no separate scope for an answer whose root is the reply, which places it in the
  // running turn.
  EXPECT_EQ(steer_scope::scope(answer, batch_of({message(kTime + 100)})), std::nullopt);
}

TEST(EventQueryContainsId, ReadsArraysAndEventsObjects) {
  const std::string id = std::string(64, 'a');
  const std::string upper = std::string(64, 'A');
  struct Case {
    const char* name;
    json answer;
    bool found;
  };
  // Both a bare array and an object's "events" array are read; ids match regardless of case;
  // elements that are not objects, ids that are not strings and shorter ids do not match.
  const Case cases[] = {
      {"array", json::array({{{"id", id}}}), true},
      {"events object, upper case", {{"events", json::array({{{"id", upper}}})}}, true},
      {"object without events", {{"id", id}}, false},
      {"events not an array", {{"events", {{"id", id}}}}, false},
      {"id not a string", json::array({{{"id", 1}}}), false},
      {"shorter id", json::array({{{"id", id.substr(1)}}}), false},
      {"non-object elements skipped", json::array({"x", {{"id", id}}}), true},
      {"other id", json::array({{{"id", std::string(64, 'b')}}}), false},
      {"null", json(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(event_query_contains_id(c.answer, id), c.found);
  }
}

}  // namespace
}  // namespace tavrel::pool
