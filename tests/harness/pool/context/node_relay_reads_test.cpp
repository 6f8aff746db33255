// The context reads against the Node test relay (tests/peers/nostr_relay.mjs) over real HTTP with
// NIP-98 authentication, compared with the same reads against the fake relay over the same
// store: the fake must answer the way a relay does, and the reads must work over the wire.
#include <gtest/gtest.h>

#include <fstream>

#include "harness/pool/pool_fixture.hpp"
#include "http/client.hpp"
#include "pool/context/canvas.hpp"
#include "pool/context/channel_info.hpp"
#include "pool/context/history.hpp"
#include "pool/context/profiles.hpp"
#include "support/node_relay.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::pool {
namespace {

using namespace test;

// Id of the DM channel, whose channel-info event carries a "t" tag of "dm" and no name.
const base::Uuid kDm = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");

// Reduces a context to comparable JSON: the kind as an int, the truncated flag, the total, and
// each message as [author, timestamp, content]. A missing context becomes null, so a failed read
// compares equal only to another failed read.
json context_json(const std::optional<queue::ConversationContext>& context) {
  if (!context) return nullptr;
  json messages = json::array();
  for (const auto& m : context->messages) {
    messages.push_back(json::array({m.author, m.timestamp, m.content}));
  }
  return json{{"kind", static_cast<int>(context->kind)},
              {"truncated", context->truncated},
              {"total", context->total},
              {"messages", messages}};
}

// Each profile becomes [display_name, nip05, is_agent], with "-" standing for an absent field so
// that an absent field stays distinct from an empty one.
json lookup_json(const std::optional<queue::ProfileLookup>& lookup) {
  if (!lookup) return nullptr;
  json out = json::object();
  for (const auto& [key, p] : *lookup) {
    out[key] = json::array({p.display_name.value_or("-"), p.nip05.value_or("-"), p.is_agent});
  }
  return out;
}

// Yields [name, channel_type], or JSON null when the channel could not be resolved.
json info_json(const std::optional<queue::PromptChannelInfo>& info) {
  return info ? json::array({info->name, info->channel_type}) : json();
}

class NodeRelayReads : public PoolFixture {
 protected:
  void SetUp() override {
    // Builds a kind-9 message tagged "h" with the channel id; any extra tags are appended after
    // it.
    auto message = [&](const nostr::Keys& who, const base::Uuid& channel, std::uint64_t at,
                       std::string text, std::vector<nostr::Tag> more = {}) {
      std::vector<nostr::Tag> tags{{"h", channel.to_string()}};
      for (auto& t : more) tags.push_back(std::move(t));
      return signed_event(who, 9, at, std::move(tags), std::move(text));
    };
    const json root = message(alice, kChannel, kTime, "the root");
    // The root id is kept because the agent reply and the four thread replies tag it.
    root_id = root["id"];
    // Store contents: the root message, channel metadata (kind 39000) naming kChannel "general"
    // and marking kDm as a DM, and two kind-0 profiles, bob's with a four-element auth tag. It
    // also holds a canvas event (40100), the agent's kind-40002 reply, and DM messages on either
    // side of a kind-41013 event.
    store = {root,
             signed_event(alice, 39000, kTime, {{"d", kChannelText}, {"name", "general"}}, ""),
             signed_event(alice, 39000, kTime, {{"d", kDm.to_string()}, {"t", "dm"}}, ""),
             signed_event(alice, 0, kTime, {}, R"({"display_name":"Alice","nip05":"a@x.y"})"),
             signed_event(bob, 0, kTime, {{"auth", "k", "c", "s"}}, R"({"name":"Bot"})"),
             signed_event(bob, 40100, kTime + 50, {{"h", kChannelText}}, "canvas text"),
             signed_event(*agent_keys, 40002, kTime + 1,
                          {{"h", kChannelText}, {"e", root_id, "", "reply"}}, "agent reply"),
             message(bob, kDm, kTime + 1, "dm before reset"),
             signed_event(bob, 41013, kTime + 2, {{"h", kDm.to_string()}}, ""),
             message(bob, kDm, kTime + 3, "dm after reset"),
             message(alice, kDm, kTime + 4, "dm answer")};
    // Replies at kTime+10..13 carry a root "e" tag. Top-level messages follow at kTime+20..23,
    // after every reply.
    for (int i = 0; i < 4; ++i) {
      store.push_back(message(bob, kChannel, kTime + 10 + i, "reply " + std::to_string(i),
                              {{"e", root_id, "", "root"}}));
      store.push_back(message(alice, kChannel, kTime + 20 + i, "top " + std::to_string(i)));
    }
  }

  // Every read of this module over one client, as JSON.
  json read_all(relay::RestClient rest) {
    // Only the retry pause is shortened from the default limits.
    ContextLimits limits;
    limits.retry_pause = 10ms;
    json out;
    // The thread read is limited to 2 messages and is given the agent key.
    auto thread =
        run(fetch_thread_context(rest, kChannel, root_id, 2, agent_keys->public_key(), limits));
    // A failed thread read records null and root_found false.
    out["thread"] = context_json(thread ? std::optional(thread->context) : std::nullopt);
    out["root_found"] = thread && thread->root_found;
    // 999 marks a failed count, setting it apart from any real total.
    out["thread_total"] =
        run(fetch_thread_total(
                rest, thread_total_filter(kChannel, *nostr::EventId::from_hex(root_id)), limits))
            .value_or(999);
    out["channel"] = context_json(run(fetch_channel_context(rest, kChannel, 3, limits)));
    out["dm"] = context_json(run(fetch_dm_context(rest, kDm, 5, limits)));
    out["profiles"] = lookup_json(run(fetch_prompt_profile_lookup(
        rest, {alice.public_key().to_hex(), bob.public_key().to_hex()}, limits)));
    // The resolver starts from an empty seed, and one resolver serves both lookups.
    ChannelInfoResolver resolver(rest, ChannelInfoSeed{}, limits);
    out["general"] = info_json(run(resolver.resolve(kChannel)));
    out["dm_info"] = info_json(run(resolver.resolve(kDm)));
    // "none" stands for a missing canvas section.
    out["canvas"] = run(fetch_canvas_section(rest, kChannel)).value_or("none");
    return out;
  }

  std::string root_id;
  std::vector<json> store;
  tavrel::test::TempDir dir{"tavrel-context-reads"};
};

TEST_F(NodeRelayReads, SameAnswersAsTheFakeRelay) {
  // The store is written as one JSON event per line, for the Node relay to load.
  const auto store_file = dir.path() / "events.jsonl";
  {
    std::ofstream out(store_file);
    for (const json& e : store) out << e.dump() << "\n";
  }
  // The test stops if the Node relay did not start.
  auto node = tavrel::test::NodeRelay::start({.store = store_file});
  ASSERT_TRUE(node);
  auto client = http::Client::create().value();
  // This client speaks real HTTP to the Node relay and authenticates with the agent keys.
  const relay::RestClient over_http(client, node->url(), agent_keys, std::nullopt);
  const json from_node = read_all(over_http);

  // The fake relay gets the same events, so any difference in the answers comes from the relay
  // itself.
  relay->set_events(store);
  const json from_fake = read_all(make_client());
  EXPECT_EQ(from_node, from_fake);

  // And what they say.
  EXPECT_EQ(from_node["thread"]["messages"].size(), 3u);  // root, agent reply, newest reply
  EXPECT_EQ(from_node["thread"]["messages"][1][2], "agent reply");
  // The count query gives five, the same total that the thread parse reports below.
  EXPECT_EQ(from_node["thread_total"], 5);
  EXPECT_EQ(from_node["thread"]["total"], 5);  // the parse alone: four replies and the root
  // The channel read is capped at its limit of 3.
  EXPECT_EQ(from_node["channel"]["messages"].size(), 3u);
  // The DM read has a limit of 5, but only the two messages after the kind-41013 event come back.
  EXPECT_EQ(from_node["dm"]["messages"].size(), 2u);
  EXPECT_EQ(from_node["general"], json::array({"general", "stream"}));
  // The DM's channel event has no name, so the name reads "unknown" and the type reads "dm".
  EXPECT_EQ(from_node["dm_info"], json::array({"unknown", "dm"}));
  // Bob's "name" serves as his display name, nip05 is absent, and the four-element auth tag marks
  // him as an agent.
  EXPECT_EQ(from_node["profiles"][bob.public_key().to_hex()], json::array({"Bot", "-", true}));
  EXPECT_TRUE(from_node["canvas"].get<std::string>().starts_with("[Channel Canvas]\n"));
}

}  // namespace
}  // namespace tavrel::pool
