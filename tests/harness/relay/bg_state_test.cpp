// The background state's subscription bookkeeping: the two-generation dedup window, last-seen
// times, the since of a resent subscription, forgetting a channel, and the run id of a
// run-progress frame.
#include "relay/bg_state.hpp"

#include <gtest/gtest.h>

namespace tavrel::relay {
namespace {

const base::Uuid kChannel = *base::Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");

nostr::Event event_at(std::uint64_t created_at, std::string content = "hi") {
  static const nostr::Keys keys = nostr::Keys::generate();
  nostr::EventTemplate t{9, std::move(content), {}, created_at};
  return nostr::sign_event(std::move(t), keys).value();
}

std::string id_text(int i) { return std::to_string(i); }

TEST(TwoGenDedup, RotatesAtHalfCapacityAndForgetsTheOlderGeneration) {
  TwoGenDedup dedup;
  EXPECT_EQ(dedup.capacity(), 12000u);
  for (int i = 0; i < 5999; ++i) ASSERT_TRUE(dedup.insert(id_text(i)));
  EXPECT_EQ(dedup.current().size(), 5999u);
  EXPECT_TRUE(dedup.previous().empty());

  // The 6000th new id rotates: the window now holds the 6000 ids as its older generation.
  ASSERT_TRUE(dedup.insert(id_text(5999)));
  EXPECT_TRUE(dedup.current().empty());
  EXPECT_EQ(dedup.previous().size(), 6000u);
  EXPECT_FALSE(dedup.insert(id_text(0)));  // still known after the rotation
  EXPECT_TRUE(dedup.current().empty());    // a duplicate adds nothing

  // 6000 more new ids rotate again and the first generation is gone.
  for (int i = 6000; i < 12000; ++i) ASSERT_TRUE(dedup.insert(id_text(i)));
  EXPECT_EQ(dedup.previous().size(), 6000u);
  EXPECT_TRUE(dedup.insert(id_text(0)));
  EXPECT_FALSE(dedup.insert(id_text(11999)));
}

TEST(TwoGenDedup, RemovedIdIsAcceptedAgainFromEitherGeneration) {
  TwoGenDedup dedup(4);  // rotation at 2
  ASSERT_TRUE(dedup.insert("a"));
  ASSERT_TRUE(dedup.insert("b"));  // rotates: a, b are the older generation
  ASSERT_TRUE(dedup.insert("c"));
  dedup.remove("a");
  dedup.remove("c");
  EXPECT_FALSE(dedup.contains("a"));
  EXPECT_TRUE(dedup.insert("c"));
  EXPECT_TRUE(dedup.insert("a"));  // rotates again
  EXPECT_FALSE(dedup.insert("c"));
}

TEST(BgState, RecordEventForwardsOnceAndRaisesLastSeen) {
  BgState state;
  const nostr::Event first = event_at(1000);
  EXPECT_TRUE(state.record_event(kChannel, first));
  EXPECT_EQ(state.channel_last_seen.at(kChannel), 1000u);

  // The same id again (a second subscription, a resubscribe) changes nothing, even with a later
  // stamp on a copy.
  nostr::Event again = first;
  again.created_at = 5000;
  EXPECT_FALSE(state.record_event(kChannel, again));
  EXPECT_EQ(state.channel_last_seen.at(kChannel), 1000u);

  EXPECT_TRUE(state.record_event(kChannel, event_at(900, "older")));
  EXPECT_EQ(state.channel_last_seen.at(kChannel), 1000u);  // never lowered
  EXPECT_TRUE(state.record_event(kChannel, event_at(1200, "newer")));
  EXPECT_EQ(state.channel_last_seen.at(kChannel), 1200u);
  EXPECT_TRUE(state.dedup.contains(first.id.to_hex()));
}

TEST(BgState, ChannelSincePrefersTheOldestLossThenTheRequestThenTheWatermark) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> last_seen, lost_since, requested, watermark, expected;
  };
  const Case cases[] = {
      {"seen and lost", 150, 100, 90, 10, 100}, {"lost older than seen", 100, 150, 90, 10, 100},
      {"only seen", 150, {}, 90, 10, 150},      {"only lost", {}, 100, 90, 10, 100},
      {"requested", {}, {}, 90, 10, 90},        {"watermark", {}, {}, {}, 10, 10},
      {"nothing", {}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    BgState state;
    if (c.last_seen) state.channel_last_seen[kChannel] = *c.last_seen;
    if (c.lost_since) state.channel_lost_since[kChannel] = *c.lost_since;
    if (c.requested) state.channel_requested_since[kChannel] = *c.requested;
    state.startup_watermark = c.watermark;
    EXPECT_EQ(state.channel_since(kChannel), c.expected) << c.name;
  }
}

TEST(BgState, ClearChannelStateForgetsEverythingButTheSubscription) {
  const base::Uuid other = base::Uuid::v4();
  for (const std::optional<std::uint64_t> watermark :
       {std::optional<std::uint64_t>{77}, std::optional<std::uint64_t>{}}) {
    BgState state;
    state.startup_watermark = watermark;
    for (const base::Uuid& ch : {kChannel, other}) {
      state.subscriptions[ch] = "ch-" + ch.to_string();
      state.channel_filters[ch] = ChannelFilter{std::vector<std::uint16_t>{9}, true};
      state.channel_requested_since[ch] = 90;
      state.channel_last_seen[ch] = 150;
      state.channel_lost_since[ch] = 100;
      state.rate_limited_pending[ch] = state.now();
      state.resubscribe_retry.insert(ch);
    }
    state.clear_channel_state(kChannel);
    state.clear_channel_state(kChannel);  // absent entries are fine

    EXPECT_EQ(state.channel_since(kChannel), watermark);
    EXPECT_FALSE(state.channel_filters.contains(kChannel));
    EXPECT_FALSE(state.rate_limited_pending.contains(kChannel));
    EXPECT_FALSE(state.resubscribe_retry.contains(kChannel));
    EXPECT_TRUE(state.subscriptions.contains(kChannel));  // the caller's to remove
    EXPECT_EQ(state.channel_since(other), 100u);          // other channels untouched
    EXPECT_TRUE(state.resubscribe_retry.contains(other));
  }
}

TEST(RunOf, TakesTheFirstRunTagWithAValue) {
  struct Case {
    const char* name;
    std::vector<nostr::Tag> tags;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"plain", {{"h", "x"}, {"run", "r1"}}, "r1"},
      {"empty first", {{"run", ""}, {"run", "r2"}}, "r2"},
      {"no value", {{"run"}, {"run", "r3", "extra"}}, "r3"},
      {"name case", {{"Run", "r4"}}, std::nullopt},
      {"none", {{"h", "x"}}, std::nullopt},
      {"only empty", {{"run", ""}}, std::nullopt},
  };
  for (const Case& c : cases) {
    nostr::Event frame;
    frame.kind = kRunProgressFrameKind;
    frame.tags = c.tags;
    EXPECT_EQ(run_of(frame), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tavrel::relay
