// People of a prompt: the keys collected, the kind-0 reader's rules, the lookup's search and
// retries against a fake relay, and the agent test of a batch's sender.
#include "pool/context/profiles.hpp"

#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "harness/pool/pool_fixture.hpp"

namespace tavrel::pool {
namespace {

using namespace test;

// Builds an unsigned kind-0 event for the parser. Object content is dumped to text, while string
// content is used as given, so malformed JSON can be fed in.
json profile(std::string pubkey, json content, json tags = json::array()) {
  return json{{"pubkey", std::move(pubkey)},
              {"kind", 0},
              {"content", content.is_string() ? content.get<std::string>() : content.dump()},
              {"tags", std::move(tags)}};
}

class ProfilesTest : public PoolFixture {
 protected:
  std::string hex(const nostr::Keys& keys) const { return keys.public_key().to_hex(); }
};

// p tags are trimmed and lowercased, so the padded uppercase carol counts as carol. The
// 63-character and non-hex tags are dropped. History authors that read as keys are added after
// lowercasing, and "unknown" is skipped. The result holds no duplicates and is sorted.
TEST_F(ProfilesTest, CollectsDistinctKeysSorted) {
  const std::string carol = std::string(64, 'c');
  const json first = signed_event(alice, 9, kTime,
                                  {{"p", "  " + base::ascii_uppercase(carol) + "\t"},
                                   {"p", hex(bob)},
                                   {"p", std::string(63, 'd')},
                                   {"p", std::string(63, 'd') + "g"}},
                                  "hi");
  const json second = signed_event(bob, 9, kTime, {{"p", hex(alice)}}, "hello");
  queue::ConversationContext history;
  history.messages = {{"unknown", "t", "unreadable"},
                      {std::string(64, 'e'), "t", "x"},
                      {base::ascii_uppercase(std::string(64, 'f')), "t", "y"}};
  auto batch = batch_of({first, second});

  std::vector<std::string> expected{hex(alice), hex(bob), carol, std::string(64, 'e'),
                                    std::string(64, 'f')};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(collect_prompt_pubkeys(batch.events, &history), expected);
  std::vector<std::string> batch_only{hex(alice), hex(bob), carol};
  std::sort(batch_only.begin(), batch_only.end());
  // Without a history, only the batch's keys remain.
  EXPECT_EQ(collect_prompt_pubkeys(batch.events, nullptr), batch_only);
}

TEST(ParseKind0ProfileLookup, ReaderRules) {
  const std::string a(64, 'a');
  // Entries that must vanish are bad JSON content, a repeated "name", missing content, a numeric
  // pubkey, and a non-object entry.
  const json answer = json::array({
      profile(a, {{"display_name", "old"}}),
      profile(base::ascii_uppercase(a), {{"display_name", nullptr}, {"name", "Ann"}}),
      profile("k-name", {{"name", "Bea"}, {"nip05", "bea@example.com"}}),
      profile("k-empty", {{"display_name", ""}, {"name", "ignored"}, {"nip05", 4}}),
      profile("k-array", json::array({1, 2})),
      profile("k-agent", json::object(), json::array({json::array({"auth", "1", "2", "3"})})),
      profile("k-three", json::object(), json::array({json::array({"auth", "1", "2"})})),
      profile("k-five", json::object(), json::array({json::array({"auth", "1", "2", "3", "4"})})),
      profile("k-bad-json", "{not json"),
      profile("k-duplicate", R"({"name":"a","name":"b"})"),
      json{{"pubkey", "k-no-content"}},
      json{{"pubkey", 5}, {"content", "{}"}},
      "junk",
  });
  const auto lookup = parse_kind0_profile_lookup(answer);
  ASSERT_TRUE(lookup);
  auto expect = [&](const std::string& key, queue::PromptProfile want) {
    auto it = lookup->find(key);
    ASSERT_NE(it, lookup->end()) << key;
    EXPECT_EQ(it->second, want) << key;
  };
  // The later event of a key wins; "display_name" set to null hides "name".
  expect(a, {std::nullopt, std::nullopt, false});
  expect("k-name", {"Bea", "bea@example.com", false});
  // An empty display_name is kept and hides "name". A numeric nip05 is dropped.
  expect("k-empty", {"", std::nullopt, false});
  // Array content keeps the key but gives it an empty profile.
  expect("k-array", {std::nullopt, std::nullopt, false});
  // Only an auth tag with exactly four elements marks an agent, so tags of three or five elements
  // do not.
  expect("k-agent", {std::nullopt, std::nullopt, true});
  expect("k-three", {std::nullopt, std::nullopt, false});
  expect("k-five", {std::nullopt, std::nullopt, false});
  // Seven keys remain: a, k-name, k-empty, k-array, k-agent, k-three and k-five.
  EXPECT_EQ(lookup->size(), 7u);

  // An empty array, an array with no usable entry, and a non-array answer all give no lookup.
  EXPECT_FALSE(parse_kind0_profile_lookup(json::array()));
  EXPECT_FALSE(parse_kind0_profile_lookup(json::array({"junk"})));
  EXPECT_FALSE(parse_kind0_profile_lookup(json::object({{"pubkey", a}, {"content", "{}"}})));
}

// A single query asks for kind 0 from every key that reads as one, here alice and bob; "not a key"
// is left out of the authors list.
TEST_F(ProfilesTest, OneSearchForEveryKeyWithOneRetry) {
  relay->set_events({signed_event(alice, 0, kTime, {}, R"({"name":"Alice"})"),
                     signed_event(bob, 0, kTime, {{"auth", "a", "b", "c"}}, R"({"name":"Bot"})")});
  const std::vector<std::string> keys{hex(alice), "not a key", hex(bob)};
  auto lookup = run(fetch_prompt_profile_lookup(make_client(), keys, test_limits()));
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->at(hex(alice)).display_name, "Alice");
  EXPECT_TRUE(lookup->at(hex(bob)).is_agent);
  auto seen = relay->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, json::array({{{"authors", json::array({hex(alice), hex(bob)})},
                                        {"kinds", json::array({0})}}}));

  // No key, or none that reads as one: no search.
  EXPECT_FALSE(run(fetch_prompt_profile_lookup(make_client(), {}, test_limits())));
  EXPECT_FALSE(
      run(fetch_prompt_profile_lookup(make_client(), {"zz", std::string(63, 'a')}, test_limits())));
  // Neither call above reached the relay.
  EXPECT_EQ(relay->requests().size(), 1u);

  // Nothing found: a second search after the pause.
  EXPECT_FALSE(
      run(fetch_prompt_profile_lookup(make_client(), {std::string(64, 'c')}, test_limits())));
  seen = relay->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GE(seen[2].at - seen[1].at, test_limits().retry_pause);
  EXPECT_TRUE(logs.records().empty());

  // A timeout followed by an HTTP 500: each logs one debug record with no fields, and no lookup is
  // returned.
  relay->script("/query", slow_reply());
  relay->script("/query", error_reply());
  EXPECT_FALSE(run(fetch_prompt_profile_lookup(make_client(), {hex(alice)}, test_limits())));
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "prompt profile lookup timed out — will retry");
  EXPECT_EQ(records[1].message,
            "prompt profile lookup failed: " + http_500_text() + " — will retry");
  for (const auto& r : records) {
    EXPECT_EQ(r.level, Level::kDebug);
    EXPECT_EQ(r.target, "tavrel_acp::pool");
    EXPECT_TRUE(r.fields.empty());
  }
}

// Only the last event's sender decides. A sender missing from the lookup, a null lookup, or an
// empty batch each give false.
TEST_F(ProfilesTest, SenderIsAgentLooksAtTheLastEvent) {
  queue::ProfileLookup lookup{{hex(bob), {"Bot", std::nullopt, true}},
                              {hex(alice), {"Alice", std::nullopt, false}}};
  const json from_bot = signed_event(bob, 9, kTime, {}, "beep");
  const json from_alice = signed_event(alice, 9, kTime, {}, "hi");
  const json from_carol = signed_event(nostr::Keys::generate(), 9, kTime, {}, "hey");
  EXPECT_TRUE(sender_is_agent(batch_of({from_alice, from_bot}).events, &lookup));
  EXPECT_FALSE(sender_is_agent(batch_of({from_bot, from_alice}).events, &lookup));
  EXPECT_FALSE(sender_is_agent(batch_of({from_carol}).events, &lookup));
  EXPECT_FALSE(sender_is_agent(batch_of({from_bot}).events, nullptr));
  EXPECT_FALSE(sender_is_agent({}, &lookup));
}

}  // namespace
}  // namespace tavrel::pool
