// The owner's app, played by nostr-tools (tests/peers/nostr_peer.mjs): it opens the frames the
// publisher sends and makes the control frames the harness admits.
#include <gtest/gtest.h>

#include <map>

#include "base/log.hpp"
#include "base/time_text.hpp"
#include "core/observer.hpp"
#include "harness/observer_mirror/control_frames.hpp"
#include "harness/observer_mirror/publisher.hpp"
#include "runtime/time.hpp"
#include "support/node_peer.hpp"

namespace tavrel {
namespace {

using runtime::awaitable;

// Fixed so the control plaintexts in the second test can name the channel as text, while the first
// test parses the same id into a Uuid.
const std::string kPeerChannel = "5a1f0c2e-7b3d-4e8f-9a0b-1c2d3e4f5a6b";

// Control targets for the handler: every channel has a running turn, only the first cancel reports
// success because cancels is raised before the comparison, and a model switch never finds an idle
// agent, which is why the switch_model result below is turn_ending.
struct CountingTargets : ControlTargets {
  int cancels = 0;
  bool has_running_turn(const base::Uuid&) const override { return true; }
  bool signal_in_flight_task(const base::Uuid&, pool::ControlSignal) override { return ++cancels == 1; }
  pool::ModelSwitchResult switch_idle_agent_model(const base::Uuid&, std::string) override {
    return pool::ModelSwitchResult::kNoIdleAgent;
  }
};

// Secret key as hex text, the form the node peer takes under "sk".
std::string secret_hex(const nostr::Keys& keys) { return std::string(keys.secret_key().to_hex().expose()); }

TEST(OwnerAppPeerTest, OwnerOpensEveryFrameInSequenceOrder) {
  const auto agent = std::make_shared<const nostr::Keys>(nostr::Keys::generate());
  const nostr::Keys owner = nostr::Keys::generate();
  auto bus = observer::ObserverHandle::in_process();
  const auto channel = base::Uuid::parse(kPeerChannel);
  // Thirty records: every third (i = 0, 3, 6, …) is turn_started, odd i carry the channel, and the
  // text grows by 500 bytes each time, up to 14,500 bytes at i = 29, so the publisher has to
  // spread them over several frames.
  for (int i = 0; i < 30; ++i)
    bus.emit(i % 3 == 0 ? "turn_started" : "acp_read", 0,
             observer::context_for(i % 2 ? channel : std::nullopt, std::nullopt, std::nullopt),
             {{"n", i}, {"text", std::string(static_cast<std::size_t>(i) * 500, 'x')}});
  auto [tx, rx] = runtime::channel<relay::RelayCommand>(relay::kCommandChannelCapacity);

  std::vector<std::string> frames;
  runtime::Runtime rt;
  rt.block_on([&]() -> awaitable<void> {
    RelayObserverPublisherSetup setup{bus, relay::RelayEventPublisher(tx), agent, owner.public_key(),
                                      owner.public_key().to_hex(), agent->public_key().to_hex(),
                                      std::chrono::milliseconds(5)};
    auto task = spawn_relay_observer_publisher(rt.executor(), std::move(setup));
    // Replacing bus gives up this test's handle on the bus the publisher reads, so that bus can
    // close once the task has drained it.
    bus = observer::ObserverHandle::in_process();
    // The task ends once the bus is closed and everything is sent.
    auto outcome = co_await runtime::with_timeout(std::chrono::seconds(20), task.join());
    EXPECT_TRUE(outcome && outcome->finished());
    // The task has ended, so try_recv drains what it queued without waiting; commands other than
    // PublishEvent are skipped.
    while (auto command = rx.try_recv())
      if (auto* p = std::get_if<relay::RelayCommand::PublishEvent>(&command->value))
        frames.push_back(p->event.as_json());
  }());
  ASSERT_FALSE(frames.empty());

  // The node peer checks each frame's signature; its results are indexed in the same order as
  // frames.
  auto verified = test::run_nostr_peer({{"op", "verify"}, {"texts", frames}});
  ASSERT_TRUE(verified);
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE((*verified)["results"][i]["valid"].get<bool>()) << i;
    auto event = nlohmann::json::parse(frames[i]);
    EXPECT_EQ(event["kind"], 24200);
    contents.push_back(event["content"].get<std::string>());
  }
  // The owner's secret with the agent's public key: the pair the owner's app uses to open frames
  // the agent sealed.
  auto opened = test::run_nostr_peer({{"op", "decrypt"},
                                      {"sk", secret_hex(owner)},
                                      {"pk", agent->public_key().to_hex()},
                                      {"payloads", contents}});
  ASSERT_TRUE(opened);
  std::vector<int> seqs;
  for (const auto& text : (*opened)["plaintexts"]) {
    const auto frame = nlohmann::json::parse(text.get<std::string>());
    // A batch frame holds its records under payload.events; any other frame is one record with its
    // own seq.
    if (frame["kind"] == "batch")
      for (const auto& e : frame["payload"]["events"]) seqs.push_back(e["seq"].get<int>());
    else
      seqs.push_back(frame["seq"].get<int>());
  }
  // Seqs start at 1 in emit order, so record i has seq i + 1.
  std::vector<int> want(30);
  for (int i = 0; i < 30; ++i) want[static_cast<std::size_t>(i)] = i + 1;
  std::vector<int> sorted = seqs;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, want);  // every record, once
  // Each channel's records arrive in sequence order (records of different channels may be
  // batched apart).
  std::map<bool, int> last;
  for (int s : seqs) {
    // Seq s came from i = s - 1, and odd i were emitted with the channel: s = 2 is in the channel,
    // s = 3 is not. The map starts each side at 0, so the first seq of a side always passes.
    const bool in_channel = (s - 1) % 2 == 1;
    EXPECT_GT(s, last[in_channel]);
    last[in_channel] = s;
  }
}

// The owner's app seals a cancel_turn and a switch_model plaintext, wraps each in a kind 24200
// event tagged p to the agent and signs it; a back-dated copy of the cancel is added and the first
// event is handled twice, so only the two fresh frames may act.
TEST(OwnerAppPeerTest, ControlFramesMadeByTheOwnersApp) {
  const nostr::Keys agent = nostr::Keys::generate();
  const nostr::Keys owner = nostr::Keys::generate();
  // The same now goes into the events and into the handler as its clock, so the fresh frames have
  // age 0.
  const std::int64_t now = base::unix_seconds_now();
  const std::vector<std::string> plaintexts = {
      nlohmann::json{{"type", "cancel_turn"}, {"channelId", kPeerChannel}}.dump(),
      nlohmann::json{{"type", "switch_model"}, {"channelId", kPeerChannel}, {"modelId", "m2"}}
          .dump(),
  };
  auto sealed = test::run_nostr_peer(
      {{"op", "encrypt"}, {"sk", secret_hex(owner)}, {"pk", agent.public_key().to_hex()}, {"plaintexts", plaintexts}});
  ASSERT_TRUE(sealed);
  nlohmann::json templates = nlohmann::json::array();
  for (const auto& content : (*sealed)["payloads"])
    templates.push_back({{"kind", 24200},
                         {"created_at", now},
                         {"tags", nlohmann::json::array({nlohmann::json::array({"p", agent.public_key().to_hex()})})},
                         {"content", content}});
  // The copy differs from the first only in created_at, 301 seconds before the handler's now; a
  // nostr event id hashes created_at, so the signed copy gets an id of its own and is not caught
  // as a duplicate.
  templates.push_back(templates[0]);
  templates.back()["created_at"] = now - 301;  // stale
  auto signed_events = test::run_nostr_peer({{"op", "sign"}, {"sk", secret_hex(owner)}, {"templates", templates}});
  ASSERT_TRUE(signed_events);

  log::CaptureSink logs;
  CountingTargets targets;
  HandledControlFrames handled;
  auto bus = observer::ObserverHandle::in_process();
  std::vector<nostr::Event> events;
  for (const auto& e : (*signed_events)["events"]) {
    auto parsed = nostr::Event::from_json_value(e);
    ASSERT_TRUE(parsed);
    events.push_back(*parsed);
  }
  for (const auto& e : events)
    handle_relay_observer_control_event(agent, e, targets, bus, owner.public_key().to_hex(), handled, now);
  // Same event and id as the first call: it must be dropped as already handled, so no further
  // result reaches the bus.
  handle_relay_observer_control_event(agent, events[0], targets, bus, owner.public_key().to_hex(), handled, now);

  std::vector<nlohmann::json> results;
  // Each acted-on frame emits one record with its outcome; the stale copy and the repeat add none,
  // leaving exactly two.
  for (const auto& r : bus.snapshot()) results.push_back(r.payload);
  EXPECT_EQ(results, (std::vector<nlohmann::json>{
                         {{"status", "sent"}, {"type", "cancel_turn"}},
                         {{"modelId", "m2"}, {"status", "turn_ending"}, {"type", "switch_model"}}}));
  EXPECT_TRUE(logs.contains(log::Level::kWarn, "tavrel_acp",
                            "observer control frame outside freshness window — dropping"));
  EXPECT_TRUE(logs.contains(log::Level::kDebug, "tavrel_acp", "observer control frame already handled — dropping"));
}

}  // namespace
}  // namespace tavrel
