// Every kind of post a turn makes, sent over real HTTP with NIP-98 to the Node test relay
// (tests/peers/nostr_relay.mjs): the relay must accept each one, nostr-tools must verify what it
// stored, and the owner must be able to open the metric with nostr-tools' NIP-44.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness/pool/posts/posts_fixture.hpp"
#include "http/client.hpp"
#include "pool/posts/completed_turn.hpp"
#include "pool/posts/notices.hpp"
#include "pool/posts/reactions.hpp"
#include "pool/posts/turn_metric.hpp"
#include "support/node_peer.hpp"
#include "support/node_relay.hpp"

namespace tavrel::pool {
namespace {

using namespace test;

// Reads the relay's store, one JSON event per line, skipping blank lines.
std::vector<json> stored_events(const std::filesystem::path& store) {
  std::vector<json> out;
  std::ifstream in(store);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

class NodeRelayPosts : public PostsFixture {};

TEST_F(NodeRelayPosts, EveryPostIsAcceptedByARealRelayAndVerifiedByNostrTools) {
  // A real relay process reached over real HTTP. The limits below are raised to 5 s to leave room
  // for it.
  auto node = tavrel::test::NodeRelay::start({});
  ASSERT_TRUE(node);
  auto transport = http::Client::create().value();
  const relay::RestClient rest(transport, node->url(), agent_keys, std::nullopt);
  const nostr::Keys owner = nostr::Keys::generate();
  ReplyPublisher p{rest, ChannelInfoResolver(rest, ChannelInfoSeed{}, test_limits()), true,
                   test_post_limits()};
  p.limits.reply_submit = p.limits.failure_notice = p.limits.turn_metric = 5s;
  p.limits.reaction_add = p.limits.reaction_lookup = p.limits.reaction_delete = 5s;

  const json trigger = message(kTime);
  const std::string trigger_id = trigger["id"];
  // The trigger is stored first so the reply, notice and reactions refer to a real event. It also
  // counts among the three kind-9 events.
  ASSERT_TRUE(run(rest.submit_event(event_of(trigger))));

  auto reply = run(publish_trusted_reply_tagged(p, batch_of({trigger}), "the reply",
                                                {{"run", "r1"}}));
  ASSERT_TRUE(reply) << reply.error().to_string();
  run(post_failure_notice(rest, batch_of({trigger}), "a failure notice", p.limits));
  // Adding and then removing the eyes reaction should leave two reactions and one deletion.
  run(reaction_add(rest, trigger_id, std::string(kWorkingEmoji), p.limits));
  run(reaction_add(rest, trigger_id, std::string(kEyesEmoji), p.limits));
  run(reaction_remove(rest, trigger_id, std::string(kEyesEmoji), p.limits));

  // The owner's public key is the recipient the sealed metric is encrypted to.
  TurnMetricInputs metric;
  metric.agent_identity = "tavrel-agent";
  metric.owner_key = owner.public_key();
  metric.turn_id = "turn-1";
  metric.channel = kChannel;
  metric.timing.total_ms = 42;
  metric.stop_reason = core::agent_turn_metric::StopReason::kEndTurn;
  usage::TurnUsage usage;
  usage.session_id = "sess-1";
  usage.model = "model-x";
  usage.turn = 1;
  usage.input_tokens = 7;
  usage.output_tokens = 3;
  usage.input_tokens_delta = 7;
  usage.output_tokens_delta = 3;
  usage.delta_reliable = true;
  metric.usage = usage;
  run(publish_agent_turn_metric(rest, metric, p.limits));

  // Each call is expected to succeed without logging a warning or debug message.
  EXPECT_TRUE(messages(Level::kWarn, kPoolLogTarget).empty());
  EXPECT_TRUE(messages(Level::kDebug, kPoolLogTarget).empty());
  EXPECT_TRUE(messages(Level::kWarn, "pool::metrics").empty());

  const std::vector<json> stored = stored_events(node->store());
  // Events are grouped by kind, and each stored event is also dumped as text for nostr-tools to
  // verify in the same order.
  std::map<int, std::vector<json>> by_kind;
  json texts = json::array();
  for (const json& e : stored) {
    by_kind[e["kind"].get<int>()].push_back(e);
    texts.push_back(e.dump());
  }
  ASSERT_EQ(by_kind[9].size(), 3u);  // the trigger, the reply, the failure notice
  ASSERT_EQ(by_kind[7].size(), 2u);
  ASSERT_EQ(by_kind[5].size(), 1u);
  ASSERT_EQ(by_kind[44200].size(), 1u);

  auto verdict = tavrel::test::run_nostr_peer({{"op", "verify"}, {"texts", texts}});
  ASSERT_TRUE(verdict);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_TRUE((*verdict)["results"][i]["valid"].get<bool>()) << stored[i].dump();
    EXPECT_EQ((*verdict)["results"][i]["id"], stored[i]["id"]);
  }

  // Index 1 assumes the store keeps submission order, with the trigger at 0 and the failure notice
  // at 2.
  const json& posted_reply = by_kind[9][1];
  EXPECT_EQ(posted_reply["id"], *reply);
  // The tags are checked in order: channel, quoted trigger, the extra run tag, then the audience
  // tag.
  EXPECT_EQ(posted_reply["tags"], json::array({{"h", kChannelText},
                                               {"q", trigger_id},
                                               {"run", "r1"},
                                               {"audience", "agent"}}));
  EXPECT_EQ(by_kind[9][2]["content"], "a failure notice");
  // The deletion withdraws the eyes reaction, not the working one.
  const json& eyes = by_kind[7][0]["content"] == std::string(kEyesEmoji) ? by_kind[7][0]
                                                                          : by_kind[7][1];
  // The deletion's e tag must point at the eyes reaction, whichever position it holds in the
  // store.
  EXPECT_EQ(by_kind[5][0]["tags"], json::array({{"e", eyes["id"]}}));

  const json& sealed = by_kind[44200][0];
  EXPECT_EQ(sealed["tags"], json::array({{"p", owner.public_key().to_hex()},
                                         {"agent", agent_keys->public_key().to_hex()}}));
  // Decrypting with the owner's secret key and the agent's public key checks that the metric was
  // sealed to the owner under NIP-44.
  auto opened = tavrel::test::run_nostr_peer(
      {{"op", "decrypt"},
       {"sk", std::string(owner.secret_key().to_hex().expose())},
       {"pk", agent_keys->public_key().to_hex()},
       {"payloads", {sealed["content"]}}});
  ASSERT_TRUE(opened);
  // ordered_json keeps key order, so the check below also covers the order of the serialized keys.
  const auto payload = nlohmann::ordered_json::parse((*opened)["plaintexts"][0].get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"harness", "model", "channelId", "sessionId", "turnId",
                                            "turnSeq", "timestamp", "turn", "cumulative",
                                            "deltaReliable", "stopReason", "timing"}));
  EXPECT_EQ(payload["stopReason"], "end_turn");
  EXPECT_EQ(payload["channelId"], kChannelText);
}

}  // namespace
}  // namespace tavrel::pool
