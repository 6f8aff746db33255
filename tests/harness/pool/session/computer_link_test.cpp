// The linked-computer server of a session: added only for the approved channel when it is a
// verified one-to-one direct chat of the approved owner and this agent; every unmet condition,
// a failed or slow member-list read, leaves it out without a log line.
#include "computer_link.hpp"

#include <gtest/gtest.h>

#include "harness/config/env_guard.hpp"
#include "harness/pool/pool_fixture.hpp"

namespace tavrel::computer_link {
namespace {

using namespace pool::test;

// A second channel id, also seeded in the resolver as a "dm" channel, so the "another channel"
// case is rejected by its route alone and not by its channel type.
const base::Uuid kOther = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");

class LinkedComputer : public PoolFixture {
 protected:
  // Every test starts with all five environment values set and a two-member list on the relay; the
  // table test calls approve() again for each case because each case's setup changes the
  // environment.
  LinkedComputer() { approve(); }

  void approve() {
    env.set(kChannelEnv, kChannelText);
    env.set(kOwnerEnv, owner.public_key().to_hex());
    env.set(kHelperEnv, "/opt/link/helper");
    env.set(kTokenEnv, "link-secret-token");
    env.set(kPortEnv, "4567");
    // The relay answers the member-list read with exactly the owner and this agent, the two-member
    // list that counts as one-to-one.
    relay->set_events({members({owner.public_key().to_hex(), agent_keys->public_key().to_hex()})});
  }

  // Builds the member-list event: one "d" tag naming kChannelText, then one "p" tag per key in the
  // given order, signed by alice rather than by either member.
  json members(std::vector<std::string> keys) const {
    std::vector<nostr::Tag> tags = {{"d", kChannelText}};
    for (auto& key : keys) tags.push_back({"p", key});
    return signed_event(alice, 39002, kTime, std::move(tags), "");
  }

  // The defaults give the passing case, the approved channel with type "dm". The channel type
  // comes from the seed, so the member list is the only relay query, and the result is empty
  // whenever any condition fails.
  std::optional<acp::McpServer> server(std::optional<base::Uuid> route = kChannel,
                                       std::string type = "dm") {
    pool::ChannelInfoResolver resolver(
        make_client(),
        pool::ChannelInfoSeed{{kChannel, {"owner dm", type}}, {kOther, {"other dm", "dm"}}},
        test_limits());
    // 300ms bounds the member-list read; the "member list too slow" case expects no server, so its
    // reply must come later than this.
    return run(agent_server(route, owner.public_key(), agent_keys->public_key(), resolver,
                            make_client(), 300ms));
  }

  tavrel::test::EnvGuard env;
  nostr::Keys owner = nostr::Keys::generate();
};

TEST_F(LinkedComputer, TheServerJoinsOnlyAVerifiedDirectChatOfTheOwnerAndTheAgent) {
  auto entry = server();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "tavrel-computer");
  EXPECT_EQ(entry->command, "/opt/link/helper");
  EXPECT_EQ(entry->args, (std::vector<std::string>{"computer", "mcp"}));
  // Exactly two entries, port before token, checked by index, so the order is part of what is
  // expected.
  ASSERT_EQ(entry->env.size(), 2u);
  EXPECT_EQ(entry->env[0].name, "TAVREL_LINK_AGENT_PORT");
  EXPECT_EQ(entry->env[0].value.expose(), "4567");
  EXPECT_EQ(entry->env[1].name, "TAVREL_LINK_AGENT_TOKEN");
  EXPECT_EQ(entry->env[1].value.expose(), "link-secret-token");
  EXPECT_TRUE(is_computer_server(*entry));

  // The member list was asked for by the channel's "d" tag.
  const auto queries = relay->requests("/query");
  // One query only: the seeded channel type is used as it stands and just the member list is read
  // from the relay.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].body,
            json::parse(R"([{"kinds":[39002],"#d":[")" + kChannelText + R"("]}])"));
}

TEST_F(LinkedComputer, EachUnmetConditionLeavesTheServerOutSilently) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<base::Uuid> route = kChannel;
    std::string type = "dm";
    bool asks_relay = false;  // whether the member list is read at all
  };
  const std::string agent_hex = agent_keys->public_key().to_hex();
  const std::string owner_hex = owner.public_key().to_hex();
  // Each case breaks one condition of the passing setup; asks_relay is true only for the cases
  // found out from the member list, and the others must be rejected before any query is sent.
  const Case cases[] = {
      {"heartbeat", [] {}, std::nullopt},
      {"another channel", [] {}, kOther},
      {"no approved channel", [this] { env.unset(kChannelEnv); }},
      {"another owner approved", [this] { env.set(kOwnerEnv, std::string(64, 'a')); }},
      {"owner approved in upper case",
       [&, this] {
         // Same key in upper-case hex still leaves the server out, so the owner comparison is on
         // the exact text.
         std::string upper = owner_hex;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         env.set(kOwnerEnv, upper);
       }},
      {"no helper", [this] { env.unset(kHelperEnv); }},
      {"no token", [this] { env.unset(kTokenEnv); }},
      {"no port", [this] { env.unset(kPortEnv); }},
      {"relative helper", [this] { env.set(kHelperEnv, "bin/helper"); }},
      {"not a direct chat", [] {}, kChannel, "private"},
      {"a third member",
       [&, this] {
         // Owner and agent are both present, but a third member makes the chat no longer
         // one-to-one.
         relay->set_events({members({owner_hex, agent_hex, std::string(64, 'b')})});
       },
       kChannel, "dm", true},
      {"the owner alone", [&, this] { relay->set_events({members({owner_hex})}); }, kChannel, "dm",
       true},
      {"member list refused", [this] { relay->script("/query", error_reply()); }, kChannel, "dm",
       true},
      {"member list too slow", [this] { relay->script("/query", slow_reply()); }, kChannel, "dm",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // approve() restores whatever the previous case unset; a new FakeRelay then starts this case
    // with an empty request log and no script, so the query count below is for this case alone.
    approve();
    relay = std::make_shared<tavrel::test::FakeRelay>(
        std::vector<json>{members({owner_hex, agent_hex})});
    // Runs after the relay is replaced, so its set_events or script lands on the relay this case
    // queries.
    c.setup();
    // Cleared so that only this case's records are checked.
    logs.clear();
    EXPECT_FALSE(server(c.route, c.type));
    EXPECT_EQ(relay->requests("/query").size(), c.asks_relay ? 1u : 0u);
    for (const auto& record : logs.records()) {
      // Any record at Level::kInfo or ranked before it in the level order fails the case, printed
      // with its target and message.
      EXPECT_GT(record.level, Level::kInfo) << record.target << ": " << record.message;
    }
  }
}

}  // namespace
}  // namespace tavrel::computer_link
