// Reactions through a real RestClient over the fake relay: adding, withdrawing the agent's own
// reaction, the bulk removal in groups of ten, and the guard that starts it.
#include "pool/posts/reactions.hpp"

#include <gtest/gtest.h>

#include <set>

#include "harness/pool/posts/posts_fixture.hpp"
#include "runtime/time.hpp"

namespace tavrel::pool {
namespace {

using namespace test;

// Strings built from the two emoji constants, used as reaction contents.
const std::string kEyes(kEyesEmoji);
const std::string kWorking(kWorkingEmoji);

class Reactions : public PostsFixture {
 protected:
  // Builds a fresh client for each call and runs the add under the 300ms reaction limits.
  void add(std::string id, std::string emoji = kEyes) {
    run(reaction_add(make_client(), std::move(id), std::move(emoji), test_post_limits()));
  }
  void remove(std::string id, std::string emoji = kEyes) {
    run(reaction_remove(make_client(), std::move(id), std::move(emoji), test_post_limits()));
  }
  // Failed adds and removals log at debug level on the pool target.
  std::vector<std::string> debug_lines() { return messages(Level::kDebug, kPoolLogTarget); }

  // Waits (bounded) until the relay has seen `count` requests to `path`.
  bool wait_for_requests(const std::string& path, std::size_t count) {
    // Polls every 5ms for at most 5s. It returns false if the relay never sees `count` requests,
    // for work that runs after the calling code has returned.
    const auto deadline = runtime::Clock::now() + 5s;
    while (relay->requests(path).size() < count) {
      if (runtime::Clock::now() > deadline) return false;
      run(runtime::sleep(5ms));
    }
    return true;
  }
};

TEST_F(Reactions, AddPostsTheReactionOrLogsWhyNot) {
  const std::string target = hex_of('c');
  // The success path first: one kind-7 event signed by the agent, holding the emoji and a single
  // "e" tag for the target.
  add(target);
  const auto reactions = stored_of_kind(*relay, 7);
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(reactions[0]["content"], kEyes);
  EXPECT_EQ(reactions[0]["tags"], json::array({{"e", target}}));
  EXPECT_EQ(reactions[0]["pubkey"], agent_keys->public_key().to_hex());

  struct Case {
    const char* name;
    std::string id;
    std::optional<tavrel::test::FakeRelay::Reply> reply;
    std::string line;
  };
  // A three-character id is refused before sending; an HTTP 500 and a late answer are each
  // reported with their reason.
  const Case cases[] = {
      {"short id", "abc", std::nullopt,
       "reaction add: invalid event ID: "},
      {"relay error", target, error_reply(),
       "reaction add failed: " + http_500_text("http://relay.test/events")},
      {"slow relay", target, slow_reply(), "reaction add timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    if (c.reply) relay->script("/events", *c.reply);
    const auto started = runtime::Clock::now();
    add(c.id);
    // Bounded by the 300ms add limit even for the slow relay.
    EXPECT_LT(runtime::Clock::now() - started, 1s);
    const auto lines = debug_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    const auto records = logs.find(Level::kDebug, kPoolLogTarget, lines[0]);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("event_id")->value, c.id);
    EXPECT_EQ(records[0].field("emoji")->value, kEyes);
  }
  // One successful add plus the refused and the slow attempts; the short id never reached the
  // relay.
  EXPECT_EQ(relay->requests("/events").size(), 3u);  // the short id sent nothing
}

// An emoji of 65 characters, one over the limit of 64, fails while the event is built. That is
// logged at warn, not debug, and nothing is sent.
TEST_F(Reactions, AnOverlongEmojiIsABuildWarning) {
  add(hex_of('c'), std::string(65, 'x'));
  EXPECT_EQ(messages(Level::kWarn, kPoolLogTarget),
            std::vector<std::string>{
                "reaction add: build failed: emoji exceeds maximum length of 64 characters"});
  EXPECT_TRUE(relay->requests("/events").empty());
}

// The store holds bob's eyes, the agent's working reaction and the agent's eyes. The query narrows
// by kind, author and target only, so the working reaction is set aside by its content, and one
// deletion names only the agent's eyes.
TEST_F(Reactions, RemoveDeletesOnlyTheAgentsOwnReaction) {
  const std::string target = hex_of('d');
  const json bobs = signed_event(bob, 7, kTime, {{"e", target}}, kEyes);
  const json working = signed_event(*agent_keys, 7, kTime + 1, {{"e", target}}, kWorking);
  const json mine = signed_event(*agent_keys, 7, kTime, {{"e", target}}, kEyes);
  relay->set_events({bobs, working, mine});
  remove(target);
  const json query = relay->requests("/query").back().body;
  EXPECT_EQ(query, json::array({{{"kinds", {7}},
                                 {"authors", {agent_keys->public_key().to_hex()}},
                                 {"#e", {target}}}}));
  const auto deletions = stored_of_kind(*relay, 5);
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(deletions[0]["content"], "");
  EXPECT_EQ(deletions[0]["tags"], json::array({{"e", mine["id"]}}));
  EXPECT_TRUE(debug_lines().empty());
}

// Every early end yields exactly one debug line. An answer that is an object holding an "events"
// array counts as finding no reaction.
TEST_F(Reactions, RemoveLogsEachWayItEndsEarly) {
  const std::string target = hex_of('e');
  const json mine = signed_event(*agent_keys, 7, kTime, {{"e", target}}, kEyes);
  struct Case {
    const char* name;
    std::vector<json> store;
    std::optional<tavrel::test::FakeRelay::Reply> query, submit;
    std::string line;
  };
  const Case cases[] = {
      {"no reaction", {}, std::nullopt, std::nullopt, "reaction remove: no reaction event found"},
      {"an object holding the events is not an array", {},
       body_reply(json{{"events", json::array({mine})}}.dump()), std::nullopt,
       "reaction remove: no reaction event found"},
      {"invalid reaction id", {},
       body_reply(json::array({{{"id", "zz"}, {"content", kEyes}}}).dump()), std::nullopt,
       "reaction remove: invalid reaction event ID: "},
      {"query fails", {}, error_reply(), std::nullopt,
       "reaction remove: query failed: " + http_500_text()},
      {"query too slow", {}, slow_reply(), std::nullopt, "reaction remove: query timed out"},
      {"deletion refused", {mine}, std::nullopt, error_reply(),
       "reaction remove failed: " + http_500_text("http://relay.test/events")},
      {"deletion too slow", {mine}, std::nullopt, slow_reply(), "reaction remove timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // Each case starts from its own store, empty unless the deletion step is under test.
    relay->set_events(c.store);
    if (c.query) relay->script("/query", *c.query);
    if (c.submit) relay->script("/events", *c.submit);
    const auto started = runtime::Clock::now();
    remove(target);
    EXPECT_LT(runtime::Clock::now() - started, 1s);
    const auto lines = debug_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
  }
}

TEST_F(Reactions, ClearRemovesBothEmojisTenEventsAtATime) {
  std::vector<std::string> ids;
  for (int i = 0; i < 25; ++i) {
    std::string id = hex_of('0');
    // Writes the index as two digits into the last two places, e.g. 7 becomes "07" and 12 becomes
    // "12", giving 25 distinct ids.
    id.replace(62, 2, (i < 10 ? "0" : "") + std::to_string(i));
    ids.push_back(id);
  }
  // The first lookup of the first group answers late: the second group must wait for it.
  relay->script("/query", {.delay = 150ms});
  // Ten ids per group and one lookup per emoji give 20, 20 and 10 queries, so query i looks up id
  // i/2.
  run(clear_reactions(make_client(), ids, test_post_limits()));
  const auto queries = relay->requests("/query");
  ASSERT_EQ(queries.size(), 50u);
  const std::size_t group_ends[] = {20, 40, 50};
  std::size_t start = 0;
  for (std::size_t g = 0; g < 3; ++g) {
    std::multiset<std::string> targets;
    for (std::size_t i = start; i < group_ends[g]; ++i) {
      // Within a group the order is not fixed, so targets are compared as a multiset.
      targets.insert(queries[i].body[0]["#e"][0].get<std::string>());
    }
    std::multiset<std::string> expected;
    for (std::size_t i = start / 2; i < group_ends[g] / 2; ++i) {
      expected.insert(ids[i]);
      expected.insert(ids[i]);  // one lookup per emoji
    }
    EXPECT_EQ(targets, expected) << "group " << g;
    start = group_ends[g];
  }
  // The second group's first query comes at least 150ms after the first, so a group starts only
  // after the previous group's slow lookup has answered.
  EXPECT_GE(queries[20].at - queries[0].at, 150ms);
  // One debug line per lookup, since no lookup finds a reaction.
  EXPECT_EQ(messages(Level::kDebug, kPoolLogTarget).size(), 50u);  // nothing to delete
}

TEST_F(Reactions, GuardRemovesOnDropInsideTheRuntimeOnly) {
  const std::string off_runtime = hex_of('1');
  const std::string unarmed = hex_of('2');
  const std::string armed = hex_of('3');
  {
    // Dropped on the test's own thread, which runs no runtime.
    ReactionGuard guard({off_runtime}, make_client(), rt.executor(), test_post_limits());
  }
  run([&]() -> runtime::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    { ReactionGuard dm_turn({unarmed}, std::nullopt, ex, test_post_limits()); }
    ReactionGuard first({armed}, make_client(), ex, test_post_limits());
    ReactionGuard moved(std::move(first));  // only the moved-to guard acts
  }());
  // The removal runs after the guards are dropped, so this waits for the armed guard's two
  // lookups, one per emoji.
  ASSERT_TRUE(wait_for_requests("/query", 2));
  std::set<std::string> targets;
  for (const auto& q : relay->requests("/query")) targets.insert(q.body[0]["#e"][0]);
  EXPECT_EQ(targets, std::set<std::string>{armed});
}

TEST_F(Reactions, AddInGroupsAddsToEveryEvent) {
  std::vector<std::string> ids;
  // Twelve ids, more than one group of ten, to show that every group is sent.
  for (char c : std::string("0123456789ab")) ids.push_back(hex_of(c));
  run(add_reactions(make_client(), ids, kWorking, test_post_limits()));
  std::set<std::string> targets;
  for (const json& r : stored_of_kind(*relay, 7)) {
    EXPECT_EQ(r["content"], kWorking);
    targets.insert(r["tags"][0][1]);
  }
  EXPECT_EQ(targets, std::set<std::string>(ids.begin(), ids.end()));
}

}  // namespace
}  // namespace tavrel::pool
