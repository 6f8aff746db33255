// Reading the pulse's relay answers: message events, member lists and the one-to-one test,
// repository states and announcements, and the channel and repository summaries.
#include "pulse/summary.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::pulse {
namespace {

using nlohmann::json;

const std::string kSummaryAsker(64, 'a');
const std::string kSummaryAgent(64, 'b');
const std::string kSummaryThird(64, 'c');
const base::Uuid kSummaryChannel = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");

base::Uuid summary_channel_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *base::Uuid::parse(text);
}

// The default author is 64 uppercase characters, so lower-casing by the reader is visible.
json summary_message(const base::Uuid& channel, std::uint64_t at, std::string content = "hi",
                     std::string author = std::string(64, 'A')) {
  return {{"kind", 9},
          {"pubkey", author},
          {"created_at", at},
          {"content", content},
          {"tags", json::array({json::array({"h", channel.to_string()})})}};
}

TEST(PulseMessages, ReadOnlyTheFirstHTagAndEveryRequiredField) {
  auto two_h = summary_message(kSummaryChannel, 5);
  // A second "h" tag naming another channel.
  two_h["tags"].push_back(json::array({"h", summary_channel_id(2).to_string()}));
  auto msg = read_message(two_h);
  ASSERT_TRUE(msg);
  // Only the first "h" tag decides the channel.
  EXPECT_EQ(msg->channel, kSummaryChannel);
  EXPECT_EQ(msg->author, std::string(64, 'a'));  // lower-cased
  EXPECT_EQ(msg->created_at, 5u);

  // The first "h" tag does not name a UUID, so the message is rejected even though a later tag
  // does.
  auto bad_first_h = summary_message(kSummaryChannel, 5);
  bad_first_h["tags"] =
      json::array({json::array({"h", "general"}), json::array({"h", kSummaryChannel.to_string()})});
  auto stream_kind = summary_message(kSummaryChannel, 5);
  // Kind 40002 is accepted as a message alongside kind 9.
  stream_kind["kind"] = 40002;
  auto other_kind = summary_message(kSummaryChannel, 5);
  other_kind["kind"] = 1;
  auto negative_time = summary_message(kSummaryChannel, 5);
  negative_time["created_at"] = -1;
  auto numeric_content = summary_message(kSummaryChannel, 5);
  numeric_content["content"] = 3;
  auto empty_tag_first = summary_message(kSummaryChannel, 5);
  // An empty tag placed first is skipped, so the valid "h" tag is still the first one.
  empty_tag_first["tags"].insert(empty_tag_first["tags"].begin(), json::array());

  EXPECT_FALSE(read_message(bad_first_h));
  EXPECT_TRUE(read_message(stream_kind));
  EXPECT_FALSE(read_message(other_kind));
  EXPECT_FALSE(read_message(negative_time));
  EXPECT_FALSE(read_message(numeric_content));
  EXPECT_TRUE(read_message(empty_tag_first));  // an empty tag is no tag at all
  // read_messages keeps only accepted events: the number 7 and the kind-1 event are skipped,
  // leaving one.
  EXPECT_EQ(read_messages(json::array({summary_message(kSummaryChannel, 1), 7, other_kind})).size(),
            1u);
  // An answer that is not an array gives no messages.
  EXPECT_TRUE(read_messages(json::object()).empty());
}

TEST(PulseMembers, MemberChannelsAreTheFirstDTagsThatNameUuids) {
  // In each event only the first "d" tag counts, and only if it names a UUID. The third event
  // therefore gives nothing despite its second tag, and the tagless fourth gives nothing.
  json answer = json::array({
      {{"kind", 39002}, {"tags", json::array({{"d", kSummaryChannel.to_string()}, {"d", "x"}})}},
      {{"kind", 1},
       {"tags", json::array({{"d", summary_channel_id(2).to_string()}})}},  // kind unchecked
      {{"kind", 39002},
       {"tags", json::array({{"d", "not-a-uuid"}, {"d", summary_channel_id(3).to_string()}})}},
      {{"kind", 39002}},
  });
  EXPECT_EQ(member_channels(answer),
            (std::set<base::Uuid>{kSummaryChannel, summary_channel_id(2)}));
  // A non-array answer gives no channels.
  EXPECT_TRUE(member_channels(json::object()).empty());
}

// The tags are always an array of tags (a braced list of pairs would become a JSON object).
json dm_list(std::initializer_list<json> tags) {
  json list = json::array();
  for (const json& tag : tags) list.push_back(tag);
  return {{"kind", 39002}, {"created_at", 1}, {"tags", list}};
}

// Beyond in_dm, the list must be the only one for the channel, with exactly one two-element "d"
// tag. Every other tag must be a "p" with a valid key, and the members must be exactly the asker
// and the agent; repeats are allowed.
TEST(PulseMembers, OneToOneDirectMessageNeedsExactlyTheAskerAndTheAgent) {
  const json d = json::array({"d", kSummaryChannel.to_string()});
  const json asker = json::array({"p", kSummaryAsker});
  // Uppercase on purpose, to show keys are lower-cased before they are compared.
  const json agent = json::array({"p", std::string(64, 'B')});  // keys are compared lower-cased
  struct Case {
    const char* what;
    json answer;
    bool in_dm;
    bool expected;
  };
  const Case cases[] = {
      {"asker and agent", json::array({dm_list({d, asker, agent})}), true, true},
      {"the same member twice", json::array({dm_list({d, asker, agent, asker})}), true, true},
      {"not a direct-message channel", json::array({dm_list({d, asker, agent})}), false, false},
      {"a third member", json::array({dm_list({d, asker, agent, {"p", kSummaryThird}})}), true,
       false},
      {"a number inside a tag", json::array({dm_list({d, asker, agent, {"role", 1}})}), true,
       false},
      {"an empty tag", json::array({dm_list({d, asker, agent, json::array()})}), true, false},
      {"a second d tag", json::array({dm_list({d, asker, agent, d})}), true, false},
      {"a d tag with a third element",
       json::array({dm_list({{"d", kSummaryChannel.to_string(), "x"}, asker, agent})}), true,
       false},
      {"a p value that is no key", json::array({dm_list({d, asker, agent, {"p", "zz"}})}), true,
       false},
      {"two lists for the channel",
       json::array({dm_list({d, asker, agent}), dm_list({d, asker, agent})}), true, false},
      {"no list for the channel", json::array({dm_list({{"d", "x"}, asker, agent})}), true, false},
      {"not an array", dm_list({d, asker, agent}), true, false},
  };
  for (const Case& c : cases) {
    PulseRequest request{kSummaryAsker, kSummaryAgent, kSummaryChannel, nullptr, c.in_dm};
    EXPECT_EQ(is_one_to_one_dm(c.answer, request), c.expected) << c.what;
  }
  // With the asker equal to the agent, a list holding only the agent is not a one-to-one
  // conversation.
  PulseRequest self{kSummaryAgent, kSummaryAgent, kSummaryChannel, nullptr, true};
  EXPECT_FALSE(is_one_to_one_dm(json::array({dm_list({d, agent})}), self));
}

// A repository state (kind 30618): a "d" tag for the repository, followed by any extra tags.
json state(std::string repo, std::uint64_t at, std::initializer_list<json> extra_tags = {}) {
  json tags = json::array({json::array({"d", repo})});
  for (const json& t : extra_tags) tags.push_back(t);
  return {{"kind", 30618}, {"created_at", at}, {"tags", tags}};
}

TEST(PulseRepos, StatesKeepTheNewestPerRepositoryAndReadBranchCommitAndPusher) {
  json answer = json::array({
      state("web", 100,
            {{"HEAD", "ref: refs/heads/main"}, {"refs/heads/main", "abc123def"}, {"p", "AB"}}),
      state("web", 100, {{"HEAD", "ref: refs/heads/other"}}),  // equal time: the first stays
      state("api", 300, {{"HEAD", "ref: refs/tags/v1"}, {"refs/tags/v1", "fff"}}),
      state("cli", 300, {{"HEAD", "ref: refs/heads/dev"}}),
      state("old", 50),
      state("old", 60, {{"p", 7}}),
      {{"kind", 30617}, {"created_at", 1}, {"tags", json::array({{"d", "x"}})}},
      {{"kind", 30618}, {"tags", json::array({{"d", "no-time"}})}},
  });
  auto states = parse_repo_states(answer);
  ASSERT_EQ(states.size(), 4u);
  // States are sorted newest first, with equal times ordered by repository name ("api" before
  // "cli").
  EXPECT_EQ(states[0].repo, "api");  // newest first, equal times by identifier
  EXPECT_EQ(states[0].branch, std::nullopt);
  EXPECT_EQ(states[0].commit, std::nullopt);
  EXPECT_EQ(states[1].repo, "cli");
  EXPECT_EQ(states[1].branch, "dev");
  EXPECT_EQ(states[1].commit, std::nullopt);
  EXPECT_EQ(states[2].repo, "web");
  EXPECT_EQ(states[2].branch, "main");
  EXPECT_EQ(states[2].commit, "abc123def");
  EXPECT_EQ(states[2].pusher, "ab");
  EXPECT_EQ(states[3].repo, "old");
  EXPECT_EQ(states[3].pushed_at, 60u);
  EXPECT_EQ(states[3].pusher, std::nullopt);
}

TEST(PulseRepos, OnlyRepositoriesAnnouncedForASharedChannelAreShownAtMostFive) {
  const std::vector<PulseChannel> shared = {{"alpha", summary_channel_id(1)},
                                            {"beta", summary_channel_id(2)}};
  json announcements = json::array();
  json states = json::array();
  // Builds an announcement with an optional "name" tag.
  auto announce = [&](std::string repo, json channel, json name = nullptr) {
    json tags = json::array({json::array({"d", repo}), json::array({"tavrel-channel", channel})});
    if (!name.is_null()) tags.push_back(json::array({"name", name}));
    announcements.push_back({{"kind", 30617}, {"tags", tags}});
  };
  for (int i = 0; i < 6; ++i) {
    const std::string repo = "r" + std::to_string(i);
    // Repositories alternate between channels 1 and 2, and only r0 gets a display name.
    announce(repo, summary_channel_id(1 + i % 2).to_string(),
             i == 0 ? json("Repo Zero") : json(nullptr));
    states.push_back(state(repo, 100 + i));
  }
  // The next three repositories are newer but excluded: "outside" names an unshared channel,
  // "bad-channel" names no UUID, and "unannounced" has no announcement.
  announce("outside", summary_channel_id(9).to_string());
  announce("bad-channel", "general");
  states.push_back(state("outside", 900));
  states.push_back(state("bad-channel", 900));
  states.push_back(state("unannounced", 900));

  auto infos = parse_repo_infos(announcements);
  EXPECT_EQ(infos.at("r0").name, "Repo Zero");
  // Without a name tag, the name is the repository id.
  EXPECT_EQ(infos.at("r1").name, "r1");
  EXPECT_EQ(infos.at("bad-channel").channel, std::nullopt);

  auto repos = repo_activity(parse_repo_states(states), infos, shared);
  // Six repositories qualify, and the list is capped at kMaxRepoLines.
  ASSERT_EQ(repos.size(), kMaxRepoLines);
  // Newest first: r5 (time 105) through r1 (101). The oldest, r0, is dropped. Odd i maps to
  // channel 2, "beta".
  EXPECT_EQ(repos[0].name, "r5");
  EXPECT_EQ(repos[0].channel, "beta");
  EXPECT_EQ(repos[4].name, "r1");
  EXPECT_EQ(repos[4].channel, "beta");
}

TEST(PulseChannels, CountsAndSamplesTheNewestThreeOfEachChannel) {
  std::vector<PulseMessage> messages;
  // Messages are pushed newest first (time 1025 down to 1001), so the sort order does not come
  // from input order.
  for (int i = 25; i >= 1; --i) {
    messages.push_back(
        *read_message(summary_message(summary_channel_id(1), 1000 + i, "m" + std::to_string(i))));
  }
  messages.push_back(
      *read_message(summary_message(summary_channel_id(7), 5000)));  // not shared: dropped
  auto activity = summarize_channels(messages, {{"general", summary_channel_id(1)}});
  ASSERT_EQ(activity.size(), 1u);
  // The count covers every message of the channel, not only the samples.
  EXPECT_EQ(activity[0].count, 25u);
  EXPECT_EQ(activity[0].last_at, 1025u);
  ASSERT_EQ(activity[0].samples.size(), 3u);
  // The samples are the newest three in oldest-first order: m23, m24, m25.
  EXPECT_EQ(activity[0].samples[0].content, "m23");
  EXPECT_EQ(activity[0].samples[2].content, "m25");
}

TEST(PulseChannels, KeepsTheEightMostRecentlyActiveAndBreaksTiesByName) {
  std::vector<PulseChannel> shared;
  std::vector<PulseMessage> messages;
  // Channels c0..c8; c0 and c1 share the oldest newest message, so "c1" (sorting last) goes.
  for (int i = 0; i < 9; ++i) {
    shared.push_back({"c" + std::to_string(i), summary_channel_id(i)});
    messages.push_back(*read_message(summary_message(summary_channel_id(i), i < 2 ? 10 : 10 + i)));
  }
  // An older message leaves c5's latest time at 15.
  messages.push_back(
      *read_message(summary_message(summary_channel_id(5), 5)));  // older; c5 still at 15
  auto activity = summarize_channels(messages, shared);
  // Nine active channels are cut to kMaxActiveChannels: c8 (18) first, c0 last. The tie at 10
  // keeps c0 over c1 by name.
  ASSERT_EQ(activity.size(), kMaxActiveChannels);
  EXPECT_EQ(activity.front().name, "c8");
  EXPECT_EQ(activity.back().name, "c0");
  for (const auto& a : activity) EXPECT_NE(a.name, "c1");
  // Without messages, no channel is listed, even though channels are shared.
  EXPECT_TRUE(summarize_channels({}, shared).empty());
}

// Sample authors come first, in channel and sample order, then pushers; each key appears once, and
// repositories without a pusher add nothing.
TEST(PulseSummaryAuthors, SampleAuthorsThenPushersEachOnce) {
  PulseSummary summary;
  ChannelActivity a;
  a.samples = {{"k1", "", kSummaryChannel, 1},
               {"k2", "", kSummaryChannel, 2},
               {"k1", "", kSummaryChannel, 3}};
  ChannelActivity b;
  b.samples = {{"k3", "", kSummaryChannel, 1}};
  summary.channels = {a, b};
  // This pusher already wrote a sample, so it is not repeated.
  RepoActivity with_pusher{"r", {"r", "k2", {}, {}, 1}, {}};
  RepoActivity new_pusher{"s", {"s", "k4", {}, {}, 1}, {}};
  RepoActivity no_pusher{"t", {"t", {}, {}, {}, 1}, {}};
  summary.repos = {with_pusher, no_pusher, new_pusher};
  EXPECT_EQ(summary.authors(), (std::vector<std::string>{"k1", "k2", "k3", "k4"}));
}

}  // namespace
}  // namespace tavrel::pulse
