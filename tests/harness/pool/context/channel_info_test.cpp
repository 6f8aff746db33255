// Channel information: the metadata reader, the cached resolver against a fake relay (seed,
// misses, no negative caching, two attempts a pause apart, the log lines), the direct-message
// test, and the one-retry wrapper.
#include "pool/context/channel_info.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "harness/pool/pool_fixture.hpp"

namespace tavrel::pool {
namespace {

using namespace test;

const base::Uuid kOther = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");

// Wraps the given tags in a one-event answer: a kind 39000 event with empty content, the shape
// parse_channel_info_response reads.
json metadata(json tags) {
  return json::array({json{{"kind", 39000}, {"tags", std::move(tags)}, {"content", ""}}});
}

// Going by the table: the last name tag wins, and a name tag with no string value leaves
// "unknown". A "t" tag sets the type, a bare "hidden" tag gives "dm", and an empty name string is
// kept. Only the first event is read, and it needs no kind. An answer that is not an array of
// objects with a tags array gives nullopt.
TEST(ParseChannelInfoResponse, NameAndType) {
  struct Case {
    json answer;
    std::optional<queue::PromptChannelInfo> info;
  } cases[] = {
      {metadata(json::array({json::array({"name", "first"}), json::array({"name", "second"}),
                             json::array({"t", "private"})})),
       queue::PromptChannelInfo{"second", "private"}},
      {metadata(json::array({json::array({"name", "x"}), json::array({"name"})})),
       queue::PromptChannelInfo{"unknown", "stream"}},
      {metadata(json::array({json::array({"name", 5}), json::array({"hidden"})})),
       queue::PromptChannelInfo{"unknown", "dm"}},
      {metadata(json::array({json::array({"name", ""}), json::array(), "name"})),
       queue::PromptChannelInfo{"", "stream"}},
      {metadata(json::array()), queue::PromptChannelInfo{"unknown", "stream"}},
      {json::array({json{{"tags", json::array({json::array({"name", "one"})})}},
                    json{{"tags", json::array({json::array({"name", "two"})})}}}),
       queue::PromptChannelInfo{"one", "stream"}},
      {json::array(), std::nullopt},
      {json::object({{"tags", json::array()}}), std::nullopt},
      {json::array({json{{"tags", "name"}}}), std::nullopt},
      {json::array({json::array({"name", "x"})}), std::nullopt},
  };
  // Streaming the answer names the failing input in the message.
  for (const auto& c : cases) EXPECT_EQ(parse_channel_info_response(c.answer), c.info) << c.answer;
}

TEST(FetchWithRetry, SecondAttemptOnlyWhenTheFirstYieldsNothing) {
  runtime::Runtime rt{runtime::test::small_runtime()};
  // The counter sits behind a shared_ptr because each operation made below copies its captures;
  // all copies must bump the same count.
  auto attempts = std::make_shared<std::atomic<int>>(0);
  auto make = [attempts](std::optional<int> first, std::optional<int> second) {
    // Each call of the operation returns `first` on the first call since the reset and `second` on
    // any later call.
    return [attempts, first, second]() -> runtime::awaitable<std::optional<int>> {
      const int n = ++*attempts;
      // The value is passed as a parameter, which the coroutine frame holds, rather than captured,
      // since a temporary lambda's captures would not outlive its first suspension.
      return [](std::optional<int> v) -> runtime::awaitable<std::optional<int>> {
        co_return v;
      }(n == 1 ? first : second);
    };
  };
  // Rows: a value on the first attempt ends after one attempt; nullopt first takes the second; two
  // nullopts give nullopt after exactly two attempts, never a third.
  struct Case {
    std::optional<int> first, second, result;
    int attempts;
  } cases[] = {
      {1, 2, 1, 1}, {std::nullopt, 2, 2, 2}, {std::nullopt, std::nullopt, std::nullopt, 2}};
  for (const auto& c : cases) {
    *attempts = 0;
    // The pause between attempts is 1ms so the test stays quick.
    auto op = fetch_with_retry(make(c.first, c.second), 1ms);
    EXPECT_EQ(rt.block_on(std::move(op)), c.result);
    EXPECT_EQ(*attempts, c.attempts);
  }
}

class ChannelInfoTest : public PoolFixture {
 protected:
  // Builds alice's signed kind 39000 metadata for a channel, with its "d" tag first and then the
  // extra tags.
  json metadata_event(const base::Uuid& channel, std::vector<nostr::Tag> more) {
    std::vector<nostr::Tag> tags{{"d", channel.to_string()}};
    for (auto& t : more) tags.push_back(std::move(t));
    return signed_event(alice, 39000, kTime, std::move(tags), "");
  }
  // Each call makes a fresh client and resolver; an empty seed means every channel is searched.
  ChannelInfoResolver resolver(ChannelInfoSeed seed = {}) {
    return ChannelInfoResolver(make_client(), seed, test_limits());
  }
};

TEST_F(ChannelInfoTest, SeedAndCache) {
  // kOther's stored metadata differs from its seed, so getting "seeded" back proves no search
  // happened.
  relay->set_events({metadata_event(kChannel, {{"name", "general"}}),
                     metadata_event(kOther, {{"name", "team"}, {"private"}})});
  auto r = resolver({{kChannel, {"from seed", "unknown"}}, {kOther, {"seeded", "stream"}}});
  // A seeded channel is served without a search.
  EXPECT_EQ(run(r.resolve(kOther)), (queue::PromptChannelInfo{"seeded", "stream"}));
  EXPECT_TRUE(relay->requests().empty());

  // A seed entry of type "unknown" is not cached: the first resolve searches, exactly so.
  EXPECT_EQ(run(r.resolve(kChannel)), (queue::PromptChannelInfo{"general", "stream"}));
  // One request only: the first search found the event, so there was no second attempt.
  auto seen = relay->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/query");
  // The search is a single filter: the channel's text id under "#d" and kind 39000.
  EXPECT_EQ(seen[0].body,
            json::array({{{"#d", json::array({kChannelText})}, {"kinds", json::array({39000})}}}));

  // Cached from then on, for every copy, even when the relay's metadata changes.
  relay->set_events({metadata_event(kChannel, {{"name", "renamed"}, {"hidden"}})});
  // The copy is taken after the resolve and still answers from the cache, without a new request,
  // despite the renamed relay metadata.
  const ChannelInfoResolver copy = r;
  EXPECT_EQ(run(copy.resolve(kChannel)), (queue::PromptChannelInfo{"general", "stream"}));
  EXPECT_EQ(relay->requests().size(), 1u);
  EXPECT_FALSE(run(is_dm_conversation(copy, kChannel)));

  // The snapshot order is not relied on, so entries are sorted by name ("general" before "seeded")
  // before comparing; the "unknown" seed entry has been replaced by the resolved one.
  auto entries = r.snapshot();
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.second.name < b.second.name; });
  EXPECT_EQ(entries, (std::vector<std::pair<base::Uuid, queue::PromptChannelInfo>>{
                         {kChannel, {"general", "stream"}}, {kOther, {"seeded", "stream"}}}));
}

TEST_F(ChannelInfoTest, DiscoveredChannelsSeedTheCache) {
  // The entry whose type is "unknown" is dropped from the seed, so only kChannel appears in the
  // snapshot.
  relay::DiscoveredChannels discovered{{kChannel, {"general", "dm"}},
                                       {kOther, {"unknown", "unknown"}}};
  ChannelInfoResolver r(make_client(), discovered, test_limits());
  EXPECT_EQ(r.snapshot(), (std::vector<std::pair<base::Uuid, queue::PromptChannelInfo>>{
                              {kChannel, {"general", "dm"}}}));
  // The DM answer comes from the seeded type alone; the relay sees no request.
  EXPECT_TRUE(run(is_dm_conversation(r, kChannel)));
  EXPECT_TRUE(relay->requests().empty());
}

TEST_F(ChannelInfoTest, NothingFoundIsNotCachedAndTakesTwoAttemptsAPauseApart) {
  // No events are set here, so every search comes back empty.
  auto r = resolver();
  EXPECT_EQ(run(r.resolve(kChannel)), std::nullopt);
  auto seen = relay->requests();
  ASSERT_EQ(seen.size(), 2u);
  // Each request carries its arrival time, so the gap between the two attempts can be checked
  // against the configured retry pause.
  EXPECT_GE(seen[1].at - seen[0].at, test_limits().retry_pause);
  EXPECT_TRUE(logs.records().empty());  // an empty answer is not logged
  EXPECT_TRUE(r.snapshot().empty());

  // No negative caching: the next resolve searches again and finds the new channel.
  relay->set_events({metadata_event(kChannel, {{"name", "dm with bob"}, {"t", "dm"}})});
  EXPECT_EQ(run(r.resolve(kChannel)), (queue::PromptChannelInfo{"dm with bob", "dm"}));
  EXPECT_EQ(relay->requests().size(), 3u);
  EXPECT_TRUE(run(is_dm_conversation(r, kChannel)));
  // is_dm_conversation answers from the cached entry, so the count stays at three.
  EXPECT_EQ(relay->requests().size(), 3u);
}

TEST_F(ChannelInfoTest, TimeoutsAndErrorsAreLoggedAndRetried) {
  relay->set_events({metadata_event(kChannel, {{"name", "general"}})});
  // The scripted slow reply covers the first /query; the retry gets the stored event.
  relay->script("/query", slow_reply());
  EXPECT_EQ(run(resolver().resolve(kChannel)), (queue::PromptChannelInfo{"general", "stream"}));

  // An error and then a slow reply use up both attempts of a second, fresh resolver, which has no
  // cache from the first.
  relay->script("/query", error_reply());
  relay->script("/query", slow_reply());
  EXPECT_FALSE(run(is_dm_conversation(resolver(), kChannel)));  // unresolved: not a DM

  const auto records = logs.records();
  // Three lines: one from the first resolve and two from the second.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "channel info fetch timed out — will retry");
  EXPECT_EQ(records[1].message, "channel info fetch failed: " + http_500_text() + " — will retry");
  EXPECT_EQ(records[2].message, "channel info fetch timed out — will retry");
  for (const auto& rec : records) {
    EXPECT_EQ(rec.level, Level::kDebug);
    EXPECT_EQ(rec.target, "tavrel_acp::pool");
    ASSERT_NE(rec.field("channel_id"), nullptr);
    EXPECT_EQ(rec.field("channel_id")->value, kChannelText);
  }
}

}  // namespace
}  // namespace tavrel::pool
