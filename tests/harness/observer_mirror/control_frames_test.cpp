/*
 * Drives the handling of encrypted control frames that an observer sends to the agent. A frame is
 * checked for signature, then owner, then freshness, then decryption, and is acted on at most once
 * per event id. An accepted frame either signals the running turn on a channel or asks an idle
 * agent to switch model. When a bus is given, each acted-on order emits one control_result event.
 * FakeTargets stands in for the main loop and records every call, and the fixture builds, seals
 * and signs frames from the owner or another key.
 */
#include "harness/observer_mirror/control_frames.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/log.hpp"
#include "core/observer.hpp"

namespace tavrel {
namespace {

// A fixed current time passed to every handler, so the freshness window is tested at exact
// offsets.
constexpr std::int64_t kNow = 1765700000;
// Lower-case form: results() expects every control_result to carry exactly this text, even when
// the frame named the channel in braces or upper case.
const std::string kChannel = "5a1f0c2e-7b3d-4e8f-9a0b-1c2d3e4f5a6b";

// The main loop's side, as control frames see it: running turns take one order each.
struct FakeTargets : ControlTargets {
  std::set<std::string> running;
  std::set<std::string> ordered;  // turns that already took an order
  pool::ModelSwitchResult idle_answer = pool::ModelSwitchResult::kNoIdleAgent;
  std::vector<std::string> signals;
  std::vector<std::string> idle_switches;

  bool has_running_turn(const base::Uuid& channel) const override {
    return running.contains(channel.to_string());
  }
  // Records every signal before deciding. It then accepts the signal only for a running channel
  // that has not taken an order yet, so a second order to the same turn is refused.
  bool signal_in_flight_task(const base::Uuid& channel, pool::ControlSignal signal) override {
    signals.push_back(signal.debug_text());
    const std::string c = channel.to_string();
    if (!running.contains(c) || ordered.contains(c)) return false;
    ordered.insert(c);
    return true;
  }
  // Records the channel and model, then answers with whatever idle_answer the test set.
  pool::ModelSwitchResult switch_idle_agent_model(const base::Uuid& channel, std::string model) override {
    idle_switches.push_back(channel.to_string() + " " + model);
    return idle_answer;
  }
};

struct ControlFramesTest : ::testing::Test {
  nostr::Keys agent = nostr::Keys::generate();
  nostr::Keys owner = nostr::Keys::generate();
  observer::ObserverHandle bus = observer::ObserverHandle::in_process();
  FakeTargets targets;
  HandledControlFrames handled;
  log::CaptureSink logs{"debug"};

  // Seals the payload from the author, who is the owner unless one is given, to the agent's key,
  // then signs with the same author. Varying created_at moves a frame out of the window or gives
  // otherwise equal frames different ids.
  nostr::Event frame(const nlohmann::json& payload, std::int64_t created_at = kNow,
                     const nostr::Keys* author = nullptr) {
    const nostr::Keys& from = author ? *author : owner;
    auto content = core::observer::encrypt_observer_payload(from, agent.public_key(), payload);
    EXPECT_TRUE(content);
    nostr::EventTemplate t;
    t.kind = 24200;
    t.content = *content;
    t.tags = {{"p", agent.public_key().to_hex()}, {"frame", "control"}};
    t.created_at = static_cast<std::uint64_t>(created_at);
    auto signed_event = nostr::sign_event(std::move(t), from);
    EXPECT_TRUE(signed_event);
    return *signed_event;
  }

  // Expects the owner's lower-case hex key unless told otherwise. Passing with_observer as false
  // leaves the bus out.
  void handle(const nostr::Event& event, std::optional<std::string> owner_text = std::nullopt,
              bool with_observer = true) {
    const std::string expected = owner_text.value_or(owner.public_key().to_hex());
    std::optional<observer::ObserverHandle> obs;
    if (with_observer) obs = bus;
    handle_relay_observer_control_event(agent, event, targets, obs, expected, handled, kNow);
  }

  // Each bus event must be a control_result tied only to the channel, with no agent index or
  // session. Payloads come back in emit order.
  std::vector<nlohmann::json> results() {
    std::vector<nlohmann::json> out;
    for (const auto& e : bus.snapshot()) {
      EXPECT_EQ(e.kind, "control_result");
      EXPECT_EQ(e.channel_id, kChannel);
      EXPECT_FALSE(e.agent_index);
      EXPECT_FALSE(e.session_id);
      out.push_back(e.payload);
    }
    return out;
  }

  bool warned(std::string_view message) { return logs.contains(log::Level::kWarn, "tavrel_acp", message); }
};

const nlohmann::json kCancel = {{"type", "cancel_turn"}, {"channelId", kChannel}};

TEST_F(ControlFramesTest, RejectionsInAdmissionOrder) {
  // A forged signature.
  nostr::Event forged = frame(kCancel);
  // The signature covers the content, so changing one byte (to B if it was A, otherwise to A)
  // makes verification fail.
  forged.content[10] = forged.content[10] == 'A' ? 'B' : 'A';
  handle(forged);
  EXPECT_TRUE(warned("observer control frame failed signature verification"));
  const auto sig = logs.find(log::Level::kWarn, "tavrel_acp", "observer control frame failed signature verification");
  ASSERT_FALSE(sig.empty());
  EXPECT_NE(sig[0].field("error"), nullptr);

  // A stranger, even with a stale frame: the owner test comes first.
  const nostr::Keys stranger = nostr::Keys::generate();
  // This stranger's frame is also 10000 s old, yet it draws only the non-owner warning, so the
  // owner test runs before the freshness test.
  handle(frame(kCancel, kNow - 10000, &stranger));
  const auto non_owner = logs.find(log::Level::kWarn, "tavrel_acp", "observer control frame from non-owner — dropping");
  ASSERT_EQ(non_owner.size(), 1u);
  EXPECT_EQ(non_owner[0].field("sender")->value, stranger.public_key().to_hex());
  EXPECT_FALSE(warned("observer control frame outside freshness window — dropping"));

  // The owner key in upper case is not the owner.
  std::string upper = owner.public_key().to_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Owner keys are compared as text, so the same key in upper case is refused.
  handle(frame(kCancel), upper);
  EXPECT_EQ(logs.find(log::Level::kWarn, "tavrel_acp", "observer control frame from non-owner — dropping").size(), 2u);

  // 301 s either way is stale; 300 s passes.
  handle(frame(kCancel, kNow - 301));
  handle(frame(kCancel, kNow + 301));
  const auto stale = logs.find(log::Level::kWarn, "tavrel_acp", "observer control frame outside freshness window — dropping");
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0].field("now")->value, std::to_string(kNow));
  EXPECT_TRUE(targets.signals.empty());
  // Exactly 300 s behind or ahead still passes. Both frames reach the target, which has no running
  // turn here.
  handle(frame(kCancel, kNow - 300));
  handle(frame(kCancel, kNow + 300));
  EXPECT_EQ(targets.signals.size(), 2u);

  // Sealed for someone else: decryption fails.
  nostr::Event sealed_elsewhere = frame(kCancel);
  const nostr::Keys other = nostr::Keys::generate();
  auto content = core::observer::encrypt_observer_payload(owner, other.public_key(), kCancel);
  // Sealed from the owner to another key and carrying no tags. It still gets as far as decryption,
  // which fails because the agent is not the recipient.
  nostr::EventTemplate t{24200, *content, {}, static_cast<std::uint64_t>(kNow)};
  handle(*nostr::sign_event(std::move(t), owner));
  bool decrypt_warned = false;
  for (const auto& r : logs.records())
    if (r.level == log::Level::kWarn && r.message.starts_with("failed to decrypt observer control frame: "))
      decrypt_warned = true;
  EXPECT_TRUE(decrypt_warned);
  EXPECT_EQ(targets.signals.size(), 2u);
}

// Anyone can address frames to the agent: with the loop's collapser, a flood of rejected frames
// writes one line per kind and a count, and acts on nothing.
TEST_F(ControlFramesTest, AFloodOfRejectedFramesIsWrittenOncePerKindWithACount) {
  const std::string owner_text = owner.public_key().to_hex();
  const nostr::Keys stranger = nostr::Keys::generate();
  const nostr::Event from_stranger = frame(kCancel, kNow, &stranger);
  const nostr::Event stale = frame(kCancel, kNow - 1000);
  {
    // The clock always returns the same instant, so all 50 repeats of each line fall inside one
    // window.
    log::RepeatedLines repeats([] { return log::RepeatedLines::Instant{}; });
    for (int i = 0; i < 50; ++i) {
      handle_relay_observer_control_event(agent, from_stranger, targets, bus, owner_text, handled,
                                          kNow, &repeats);
      handle_relay_observer_control_event(agent, stale, targets, bus, owner_text, handled, kNow,
                                          &repeats);
      // With no owner resolved the frame is dropped, but the handler still returns true.
      EXPECT_TRUE(on_observer_control_value(agent, from_stranger, targets, bus, std::nullopt,
                                            handled, kNow, &repeats));
    }
  }
  const std::string kinds[] = {
      "observer control frame from non-owner — dropping",
      "observer control frame outside freshness window — dropping",
      "observer control frame received but no owner resolved — dropping",
  };
  for (const std::string& kind : kinds) {
    EXPECT_EQ(logs.find(log::Level::kWarn, "tavrel_acp", kind).size(), 1u) << kind;
    EXPECT_TRUE(warned("repeated 49 more time(s) within 60s: " + kind)) << kind;
  }
  // Three first lines plus three summaries make six records; nothing else is logged, not even at
  // debug level.
  EXPECT_EQ(logs.records().size(), 2 * std::size(kinds));
  EXPECT_TRUE(targets.signals.empty());
}

TEST_F(ControlFramesTest, CancelTurn) {
  targets.running.insert(kChannel);
  handle(frame(kCancel));
  // The braced upper-case text names the same channel. Being one second older, this frame has its
  // own id and is not a repeat. The turn already took the first order, so this one finds no active
  // turn.
  handle(frame({{"type", "cancel_turn"}, {"channelId", "{5A1F0C2E-7B3D-4E8F-9A0B-1C2D3E4F5A6B}"}}, kNow - 1));
  EXPECT_EQ(results(), (std::vector<nlohmann::json>{{{"status", "sent"}, {"type", "cancel_turn"}},
                                                    {{"status", "no_active_turn"}, {"type", "cancel_turn"}}}));
  // Both cancels reach the target; only the reported status differs.
  EXPECT_EQ(targets.signals, (std::vector<std::string>{"Cancel", "Cancel"}));
}

TEST_F(ControlFramesTest, SameFrameTwiceIsActedOnOnce) {
  targets.running.insert(kChannel);
  const nostr::Event once = frame(kCancel);
  handle(once);
  // The repeated id is dropped at debug level, so the target sees one signal and the bus one
  // result.
  handle(once);
  EXPECT_EQ(targets.signals.size(), 1u);
  EXPECT_EQ(results().size(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::kDebug, "tavrel_acp", "observer control frame already handled — dropping"));

  // A refused frame is not remembered: once it is admissible it is handled.
  const nostr::Event later = frame(kCancel, kNow - 1);
  // Refused as a non-owner frame because the expected owner is 0000. Its id is not stored, so the
  // next call with the real owner acts on it.
  handle_relay_observer_control_event(agent, later, targets, bus, "0000", handled, kNow);
  handle(later);
  EXPECT_EQ(targets.signals.size(), 2u);
}

TEST(HandledControlFramesTest, ExpiresWithTheWindowAndRefusesWhenFull) {
  // These ids differ only in their first byte.
  auto id = [](unsigned char b) {
    nostr::EventId e{};
    e.bytes[0] = b;
    return e;
  };
  HandledControlFrames handled(2);
  using O = HandledControlFrames::Outcome;
  // remember takes the frame's created_at and then the current time.
  EXPECT_EQ(handled.remember(id(1), kNow, kNow), O::New);
  EXPECT_EQ(handled.remember(id(1), kNow, kNow + 10), O::Repeat);
  EXPECT_EQ(handled.remember(id(2), kNow + 200, kNow + 200), O::New);
  // Both slots still hold fresh ids, so a third id is refused as Full rather than evicting either.
  EXPECT_EQ(handled.remember(id(3), kNow + 200, kNow + 200), O::Full);
  // Once frame 1 is older than the window it cannot pass the freshness test: its room is free.
  EXPECT_EQ(handled.remember(id(3), kNow + 301, kNow + 301), O::New);
  // Frame 1 was evicted and frame 3 took its place. Frame 2, at 101 s old, stays.
  EXPECT_EQ(handled.size(), 2u);
}

TEST_F(ControlFramesTest, SwitchModel) {
  struct Case {
    bool running;
    bool already_ordered;
    pool::ModelSwitchResult idle;
    std::string status;
  };
  // A running turn gets the order as a signal: sent if it takes it, turn_ending if it already took
  // one. Without a running turn the idle agent's answer maps to switched, unsupported_model or
  // no_active_turn.
  const Case cases[] = {
      {true, false, pool::ModelSwitchResult::kNoIdleAgent, "sent"},
      {true, true, pool::ModelSwitchResult::kNoIdleAgent, "turn_ending"},
      {false, false, pool::ModelSwitchResult::kSwitched, "switched"},
      {false, false, pool::ModelSwitchResult::kNotOffered, "unsupported_model"},
      {false, false, pool::ModelSwitchResult::kNoIdleAgent, "no_active_turn"},
  };
  std::int64_t age = 0;
  for (const auto& c : cases) {
    // Fresh targets for each case, so calls recorded in earlier cases do not carry over.
    targets = FakeTargets{};
    if (c.running) targets.running.insert(kChannel);
    if (c.already_ordered) targets.ordered.insert(kChannel);
    targets.idle_answer = c.idle;
    const auto before = bus.snapshot().size();
    // Each frame is one second older than the last, so each has its own id and none is dropped as
    // already handled.
    handle(frame({{"type", "switch_model"}, {"channelId", kChannel}, {"modelId", "opus"}}, kNow - age++));
    const auto all = results();
    ASSERT_EQ(all.size(), before + 1) << c.status;
    EXPECT_EQ(all.back(), (nlohmann::json{{"modelId", "opus"}, {"status", c.status}, {"type", "switch_model"}}));
    if (c.running) {
      EXPECT_EQ(targets.signals, (std::vector<std::string>{"SwitchModel(\"opus\")"}));
      // A running turn is never handed to the idle path, even when it refuses the signal.
      EXPECT_TRUE(targets.idle_switches.empty());
    } else {
      EXPECT_EQ(targets.idle_switches, (std::vector<std::string>{kChannel + " opus"}));
    }
  }
  // Sorted keys on the wire.
  EXPECT_NE(observer::to_json_text(bus.snapshot().back()).find(R"("payload":{"modelId":"opus","status")"),
            std::string::npos);
}

TEST_F(ControlFramesTest, MalformedOrdersWarnWithoutARecord) {
  struct Case {
    nlohmann::json payload;
    std::string warning;
  };
  // A channelId that is absent, not a UUID or not a string each draw a warning and no result. So
  // does a modelId that is absent or not a string.
  const Case cases[] = {
      {{{"type", "cancel_turn"}}, "observer cancel_turn control frame missing valid channelId"},
      {{{"type", "cancel_turn"}, {"channelId", "not-a-uuid"}}, "observer cancel_turn control frame missing valid channelId"},
      {{{"type", "switch_model"}, {"channelId", 7}, {"modelId", "m"}}, "observer switch_model control frame missing valid channelId"},
      {{{"type", "switch_model"}, {"channelId", kChannel}}, "observer switch_model control frame missing modelId"},
      {{{"type", "switch_model"}, {"channelId", kChannel}, {"modelId", 3}}, "observer switch_model control frame missing modelId"},
  };
  std::int64_t age = 0;
  for (const auto& c : cases) {
    handle(frame(c.payload, kNow - age++));
    EXPECT_TRUE(warned(c.warning)) << c.payload.dump();
  }
  // An unknown type name and a type that is not a string are both ignored at debug level.
  handle(frame({{"type", "reboot"}, {"channelId", kChannel}}, kNow - age++));
  handle(frame({{"type", 1}}, kNow - age++));
  EXPECT_EQ(logs.find(log::Level::kDebug, "tavrel_acp", "ignoring unknown observer control frame").size(), 2u);
  // Neither malformed nor unknown orders emit anything or reach the target.
  EXPECT_TRUE(bus.snapshot().empty());
  EXPECT_TRUE(targets.signals.empty());
  EXPECT_TRUE(targets.idle_switches.empty());
}

TEST_F(ControlFramesTest, ChannelValuesFromTheMainLoopWait) {
  targets.running.insert(kChannel);
  const std::string owner_text = owner.public_key().to_hex();
  // The frame is dropped, but returning true tells the main loop to keep waiting.
  EXPECT_TRUE(on_observer_control_value(agent, frame(kCancel), targets, bus, std::nullopt, handled, kNow));
  EXPECT_TRUE(warned("observer control frame received but no owner resolved — dropping"));
  EXPECT_TRUE(targets.signals.empty());
  EXPECT_TRUE(on_observer_control_value(agent, frame(kCancel), targets, bus, owner_text, handled, kNow));
  EXPECT_EQ(targets.signals.size(), 1u);
  // An empty value means the channel closed: the handler warns and returns false.
  EXPECT_FALSE(on_observer_control_value(agent, std::nullopt, targets, bus, owner_text, handled, kNow));
  EXPECT_TRUE(warned("relay observer control channel closed"));
}

TEST_F(ControlFramesTest, WithoutObserverTheOrderStillRuns) {
  targets.running.insert(kChannel);
  // Without a bus the cancel still reaches the running turn, and nothing is emitted.
  handle(frame(kCancel), std::nullopt, /*with_observer=*/false);
  EXPECT_EQ(targets.signals.size(), 1u);
  EXPECT_TRUE(bus.snapshot().empty());
  // An empty model id is passed on unchanged.
  targets = FakeTargets{};
  // Unlike a missing modelId, an empty one is accepted and goes to the idle switch because no turn
  // is running.
  handle(frame({{"type", "switch_model"}, {"channelId", kChannel}, {"modelId", ""}}, kNow - 1), std::nullopt, false);
  EXPECT_EQ(targets.idle_switches, (std::vector<std::string>{kChannel + " "}));
}

}  // namespace
}  // namespace tavrel
