// The gathering of the workspace pulse over a search that evaluates the filters against a store
// of events: which channels it covers, the searches it makes, and what a failed search leaves.
#include "pulse/gather.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "runtime/kit_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_relay.hpp"

namespace tavrel::pulse {
namespace {

using nlohmann::json;

constexpr std::uint64_t kGatherNow = 1741079100;  // 2025-03-04 09:05 UTC
// Three keys: the asker, the agent, and a third person who authors the member lists, repository
// states and announcements.
const std::string kAsker(64, 'a');
const std::string kAgent(64, 'b');
const std::string kThird(64, 'c');

// Ids differ only in the last twelve digits, which hold n zero-padded, so each n gives its own
// channel. channel_id(0) is the channel the question is asked in.
base::Uuid channel_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *base::Uuid::parse(text);
}

json tag(std::string a, std::string b) { return json::array({std::move(a), std::move(b)}); }

// A member-list event (kind 39002): a "d" tag naming the channel and one "p" tag per member.
json member_list(const base::Uuid& channel, std::vector<std::string> members) {
  json tags = json::array({tag("d", channel.to_string())});
  for (auto& m : members) tags.push_back(tag("p", m));
  return {{"kind", 39002}, {"pubkey", kThird}, {"created_at", 1}, {"tags", tags}};
}

// A channel message (kind 9) whose "h" tag names the channel; the asker is the default author.
json message(const base::Uuid& channel, std::uint64_t at, std::string text,
             const std::string& author = kAsker) {
  return {{"kind", 9},
          {"pubkey", author},
          {"created_at", at},
          {"content", std::move(text)},
          {"tags", json::array({tag("h", channel.to_string())})}};
}

// A repository state (kind 30618) whose HEAD points at main. It has no commit tag and no pusher
// tag.
json repo_state(std::string repo, std::uint64_t at) {
  return {{"kind", 30618},
          {"pubkey", kThird},
          {"created_at", at},
          {"tags", json::array({tag("d", repo), tag("HEAD", "ref: refs/heads/main")})}};
}

// An announcement (kind 30617) that ties a repository to a channel through its "tavrel-channel"
// tag.
json announcement(std::string repo, const base::Uuid& channel) {
  return {{"kind", 30617},
          {"pubkey", kThird},
          {"created_at", 1},
          {"tags", json::array({tag("d", repo), tag("tavrel-channel", channel.to_string())})}};
}

// A profile (kind 0) whose content is a JSON object holding only display_name.
json profile(const std::string& key, std::string name) {
  return {{"kind", 0},
          {"pubkey", key},
          {"created_at", 1},
          {"content", json{{"display_name", std::move(name)}}.dump()},
          {"tags", json::array()}};
}

// Answers each search from the store as a relay would; searches whose first filter asks for a
// kind in `failing` fail instead.
class FakeSearch {
 public:
  // The events searches are answered from.
  std::vector<json> store;
  // Kinds whose searches fail with an HTTP error instead of being answered.
  std::set<std::uint64_t> failing;
  std::map<std::uint64_t, json> fixed;  // a fixed answer for the searches of a kind
  std::vector<json> seen;               // each search's filters, as sent

  // The returned function holds a raw pointer to this object, so the FakeSearch must outlive every
  // search it serves.
  relay::QueryFn fn() {
    return [this](std::vector<nostr::Filter> filters) { return answer(this, std::move(filters)); };
  }

  // The searches whose first filter asks for this kind.
  std::vector<json> searches_of(std::uint64_t kind) const {
    std::vector<json> out;
    for (const json& s : seen) {
      if (s[0]["kinds"][0] == kind) out.push_back(s);
    }
    return out;
  }

 private:
  static runtime::awaitable<expected<json, relay::RelayError>> answer(
      FakeSearch* self, std::vector<nostr::Filter> filters) {
    // The filters are serialized as they would be sent, so tests compare the exact JSON, including
    // limit and since.
    json sent = json::parse(nostr::filters_as_json(filters).value());
    // Recorded before any failure or fixed answer, so failed searches still show up in seen.
    self->seen.push_back(sent);
    const auto kind = sent[0]["kinds"][0].get<std::uint64_t>();
    // Failure is checked before a fixed answer, so a kind listed in both fails.
    if (self->failing.contains(kind)) co_return unexpected(relay::RelayError::http("boom"));
    // A fixed answer is returned as it stands, even when it is not an array.
    if (auto it = self->fixed.find(kind); it != self->fixed.end()) co_return it->second;
    json out = json::array();
    // The answer joins each filter's matches in filter order. An event matching two filters
    // appears twice.
    for (const json& f : sent) {
      for (json& e : tavrel::test::nip01_select(f, self->store)) out.push_back(std::move(e));
    }
    co_return out;
  }
};

class Gather : public ::testing::Test {
 protected:
  // Each run asks from channel_id(0) as the asker, with the agent and the current in_dm flag.
  std::optional<std::string> run(std::uint64_t now = kGatherNow) {
    PulseRequest request{kAsker, kAgent, channel_id(0), nullptr, in_dm};
    return rt.block_on(fetch_pulse_with(snapshot, now, search.fn(), request));
  }
  // Adds a channel the harness knows by name and type. The type defaults to "stream".
  void known(int n, std::string name, std::string type = "stream") {
    snapshot.emplace_back(channel_id(n),
                          queue::PromptChannelInfo{std::move(name), std::move(type)});
  }
  // The "#h" values of every sample search, in order.
  std::vector<std::string> sampled() const {
    std::vector<std::string> out;
    for (const json& s : search.searches_of(9)) {
      for (const json& f : s) out.push_back(f["#h"][0]);
    }
    return out;
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
  FakeSearch search;
  ChannelSnapshot snapshot;
  bool in_dm = false;
};

// Expected seven searches: one for memberships, three for samples (at most ten channels each),
// then one each for repository states, announcements and profiles.
TEST_F(Gather, TwentyFiveChannelsTakeSevenSearchesWithSampleGroupsOfTenTenAndFive) {
  for (int i = 1; i <= 25; ++i) {
    known(i, "c" + std::to_string(100 + i));
    // The third person's membership does not matter; the asker's is what makes each channel
    // shared.
    search.store.push_back(member_list(channel_id(i), {kAsker, kThird}));
  }
  // Only channel 3 has a message, so only it has activity to show.
  search.store.push_back(message(channel_id(3), kGatherNow - 120, "hello"));
  search.store.push_back(repo_state("web", kGatherNow - 100));
  search.store.push_back(announcement("web", channel_id(3)));
  search.store.push_back(profile(kAsker, "Ada"));

  auto section = run();
  ASSERT_TRUE(section);
  EXPECT_NE(section->find("- #c103 (" + channel_id(3).to_string() + ")"), std::string::npos);
  EXPECT_NE(section->find("Ada, 2m ago: \u201chello\u201d"), std::string::npos);
  // 100 seconds ago shows as "1m ago". The state has no pusher or commit tag, so the line has
  // neither.
  EXPECT_NE(section->find("- web \u2014 pushed 1m ago to main (channel #c103)"), std::string::npos);

  ASSERT_EQ(search.seen.size(), 7u);
  // Memberships are looked up by the asker's key, with no time window.
  EXPECT_EQ(search.seen[0], json::parse(R"([{"#p":[")" + kAsker + R"("],"kinds":[39002]}])"));
  auto samples = search.searches_of(9);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].size(), 10u);
  EXPECT_EQ(samples[1].size(), 10u);
  EXPECT_EQ(samples[2].size(), 5u);
  // Each channel's filter asks for both message kinds with at most 25 results, since now minus
  // 604800 seconds (7 × 86400, the 7-day window in the header).
  EXPECT_EQ(samples[0][0], json::parse(R"({"#h":[")" + channel_id(1).to_string() +
                                       R"("],"kinds":[9,40002],"limit":25,"since":)" +
                                       std::to_string(kGatherNow - 604800) + "}"));
  // Repository states use the same 7-day window, with at most 100 results.
  EXPECT_EQ(search.searches_of(30618)[0], json::parse(R"([{"kinds":[30618],"limit":100,"since":)" +
                                                      std::to_string(kGatherNow - 604800) + "}]"));
  // Announcements are fetched per repository seen in the states, one result each.
  EXPECT_EQ(search.searches_of(30617)[0],
            json::parse(R"([{"#d":["web"],"kinds":[30617],"limit":1}])"));
  // Profiles are fetched only for the people the summary names: here the asker, the single sample
  // author.
  EXPECT_EQ(search.searches_of(0)[0],
            json::parse(R"([{"authors":[")" + kAsker + R"("],"kinds":[0]}])"));
}

// Private channels are shown only when the question comes from a direct message whose members are
// exactly the asker and the agent.
TEST_F(Gather, PrivateChannelsOnlyInAOneToOneDirectMessageWithTheAgent) {
  known(1, "open");
  known(2, "secret", "private");
  // The direct message itself is channel 0, the channel asked in.
  known(0, "the dm", "dm");
  search.store = {member_list(channel_id(1), {kAsker}), member_list(channel_id(2), {kAsker}),
                  message(channel_id(1), kGatherNow, "in open"),
                  message(channel_id(2), kGatherNow, "hidden")};
  // Adds a member list for the direct message just for one run, clears the recorded searches, then
  // restores the store.
  auto with_dm_list = [&](std::vector<std::string> members) {
    auto store = search.store;
    search.store.push_back(member_list(channel_id(0), std::move(members)));
    search.seen.clear();
    auto section = run();
    search.store = std::move(store);
    return section;
  };

  // Outside a direct message, the private channel is neither sampled nor shown, even though the
  // asker is a member.
  in_dm = false;  // asked in a stream channel
  auto in_stream = with_dm_list({kAsker, kAgent});
  ASSERT_TRUE(in_stream);
  EXPECT_EQ(in_stream->find("#secret"), std::string::npos);
  EXPECT_EQ(sampled(), std::vector<std::string>{channel_id(1).to_string()});

  in_dm = true;
  auto one_to_one = with_dm_list({kAsker, kAgent});
  ASSERT_TRUE(one_to_one);
  // In a one-to-one direct message with the agent, the private channel becomes visible.
  EXPECT_NE(one_to_one->find("#secret"), std::string::npos);
  EXPECT_EQ(one_to_one->find("#the dm"), std::string::npos);  // the direct message itself: never

  // A third member in the direct message hides private channels again.
  auto with_a_third = with_dm_list({kAsker, kAgent, kThird});
  ASSERT_TRUE(with_a_third);
  EXPECT_EQ(with_a_third->find("#secret"), std::string::npos);
}

// At most 30 shared channels are sampled. The cut follows the name order, not recent activity.
TEST_F(Gather, ThirtyOneSharedChannelsLeaveOutTheOneThatSortsLast) {
  for (int i = 1; i <= 31; ++i) {
    // Channel 1 gets the name that sorts last although its message is the newest.
    known(i, i == 1 ? "zz-busiest" : "c" + std::to_string(100 + i));
    search.store.push_back(member_list(channel_id(i), {kAsker}));
    // Each message is i seconds old, so channel 1 is the most recently active.
    search.store.push_back(message(channel_id(i), kGatherNow - i, "m"));
  }
  // Known to the harness, but the asker has no member list for it, so it is never a candidate.
  known(40, "not a member");
  ASSERT_TRUE(run());
  auto channels = sampled();
  EXPECT_EQ(channels.size(), 30u);
  EXPECT_EQ(std::count(channels.begin(), channels.end(), channel_id(1).to_string()), 0);
  EXPECT_EQ(std::count(channels.begin(), channels.end(), channel_id(40).to_string()), 0);
}

TEST_F(Gather, WithoutACandidateAMemberListOrAKeyNothingIsShown) {
  // The only known channel is private and the question is not from a direct message, so there is
  // no candidate at all.
  known(1, "secret", "private");
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_TRUE(search.seen.empty());  // no candidate: no search at all

  known(2, "open");
  search.store = {member_list(channel_id(2), {kAsker}), message(channel_id(2), kGatherNow, "x")};
  // The membership answer is an object wrapping the events rather than an array. It yields no
  // memberships, so only that one search is made.
  search.fixed[39002] = json{{"events", json::array({member_list(channel_id(2), {kAsker})})}};
  EXPECT_EQ(run(), std::nullopt);  // a membership answer that is no array: no member
  EXPECT_EQ(search.seen.size(), 1u);

  search.fixed.clear();
  // A failed membership search ends the gathering after that single search.
  search.failing = {39002};
  search.seen.clear();
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(search.seen.size(), 1u);

  search.failing = {};
  search.seen.clear();
  // An asker that is not a key gives no section, before any search is made.
  PulseRequest bad_asker{"not a key", kAgent, channel_id(0), nullptr, false};
  EXPECT_EQ(rt.block_on(fetch_pulse_with(snapshot, kGatherNow, search.fn(), bad_asker)),
            std::nullopt);
  EXPECT_TRUE(search.seen.empty());
  // With failing and fixed both cleared, the same store yields a section.
  EXPECT_TRUE(run());  // the same store without a fault shows the channel
}

TEST_F(Gather, AFailedSearchLeavesOutOnlyWhatItWouldHaveShown) {
  known(1, "general");
  search.store = {member_list(channel_id(1), {kAsker}), message(channel_id(1), kGatherNow, "hi"),
                  repo_state("web", kGatherNow),        announcement("web", channel_id(1)),
                  repo_state("stray", kGatherNow),      profile(kAsker, "Ada")};

  // Repositories appear only through announcements for a shared channel, so a failed announcement
  // search hides them all while channels stay.
  search.failing = {30617};  // announcements: channels only
  auto no_repos = run();
  ASSERT_TRUE(no_repos);
  EXPECT_NE(no_repos->find("#general"), std::string::npos);
  EXPECT_EQ(no_repos->find("Repositories"), std::string::npos);

  // Failed samples drop the channel section, but the repository line remains.
  search.failing = {9};  // samples: repositories only
  auto repos_only = run();
  ASSERT_TRUE(repos_only);
  EXPECT_EQ(repos_only->find("Channels"), std::string::npos);
  EXPECT_NE(repos_only->find("- web \u2014"), std::string::npos);

  // Failed profiles leave each person labelled by the first eight characters of their key.
  search.failing = {0};  // profiles: people by their key
  auto unnamed = run();
  ASSERT_TRUE(unnamed);
  EXPECT_NE(unnamed->find(kAsker.substr(0, 8) + ", just now"), std::string::npos);

  // With neither samples nor repository states, nothing is left to show.
  search.failing = {9, 30618};
  EXPECT_EQ(run(), std::nullopt);

  // Samples fail and no repository qualifies: nothing to show.
  search.failing = {9};
  // "stray" is never announced, so with samples failing no repository qualifies and no section is
  // returned.
  search.store = {member_list(channel_id(1), {kAsker}), repo_state("stray", kGatherNow)};
  EXPECT_EQ(run(), std::nullopt);
}

// When now is earlier than the 7-day window, since is clamped to 0 rather than wrapping below
// zero.
TEST_F(Gather, AnEarlyClockSamplesFromTheEpoch) {
  known(1, "general");
  search.store = {member_list(channel_id(1), {kAsker}), message(channel_id(1), 10, "early")};
  ASSERT_TRUE(run(1000));
  EXPECT_EQ(search.searches_of(9)[0][0]["since"], 0);
  EXPECT_EQ(search.searches_of(30618)[0][0]["since"], 0);
}

}  // namespace
}  // namespace tavrel::pulse
