// Inbound frames: the event path (verification, deduplication, full channels, membership
// channels, control frames) without a socket, and the frames that acknowledge, arm the gate,
// resubscribe or re-authenticate over a live connection to a recording relay.
#include "relay/inbound.hpp"

#include <gtest/gtest.h>

#include "core/kind.hpp"
#include "link_support.hpp"

namespace tavrel::relay {
namespace {

using namespace test;
using log::Level;

// Holds both ends of the event and control channels. The sending ends go into Outlets for the
// routing code; the receiving ends stay in optionals, so a test can reset them and leave the
// routing code writing into closed channels.
struct Sinks {
  explicit Sinks(std::size_t event_capacity = 8, std::size_t control_capacity = 8) {
    auto [etx, erx] = runtime::channel<std::optional<TavrelEvent>>(event_capacity);
    auto [ctx, crx] = runtime::channel<nostr::Event>(control_capacity);
    outlets.emplace(Outlets{std::move(etx), std::move(ctx)});
    events.emplace(std::move(erx));
    control.emplace(std::move(crx));
  }
  std::vector<TavrelEvent> take_events() {
    std::vector<TavrelEvent> out;
    // Drains without waiting. An empty item, the connection-dropped marker, is skipped, so only
    // events are returned.
    while (auto item = events->try_recv()) {
      if (*item) out.push_back(std::move(**item));
    }
    return out;
  }

  std::optional<Outlets> outlets;
  std::optional<EventReceiver> events;
  std::optional<ControlReceiver> control;
};

// Wraps an event as if the relay had sent it on subscription sub_id.
RelayMessage::Event on(std::string sub_id, nostr::Event event) {
  return RelayMessage::Event{std::move(sub_id), std::move(event)};
}

TEST(InboundEvents, ADuplicateIsDroppedAndTheLastSeenTimeOnlyRises) {
  Sinks sinks;
  BgState state;
  const nostr::Event late = channel_message(channel_a(), 200);
  const nostr::Event early = channel_message(channel_a(), 100);
  log::CaptureSink logs;
  // First an event at 200, then an older one at 100. Both have new ids, so both are delivered.
  EXPECT_TRUE(route_event(on(channel_sub_id(channel_a()), late), *sinks.outlets, state, true));
  EXPECT_TRUE(route_event(on(channel_sub_id(channel_a()), early), *sinks.outlets, state, true));
  // The same id again (a second subscription, or a resubscription): dropped.
  EXPECT_TRUE(route_event(on(channel_sub_id(channel_a()), late), *sinks.outlets, state, true));

  const auto delivered = sinks.take_events();
  // Only two deliveries: the repeat of late is dropped, and the last seen time stays at 200
  // because the older event never lowers it.
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].event.id, late.id);
  EXPECT_EQ(delivered[0].channel, channel_a());
  EXPECT_EQ(delivered[0].subscription_id, channel_sub_id(channel_a()));
  EXPECT_EQ(state.channel_last_seen.at(channel_a()), 200u);
  EXPECT_TRUE(logs.contains(Level::kDebug, kRelayLogTarget,
                            "dropping duplicate event for channel " + channel_a().to_string()));
}

TEST(InboundEvents, AnEventThatDoesNotVerifyIsDroppedAndCannotShadowTheRealOne) {
  Sinks sinks;
  BgState state;
  const nostr::Event real = channel_message(channel_a(), 300);
  // One flipped signature bit keeps the id intact but fails the signature check. Editing the
  // content after signing leaves an id that no longer matches the content.
  nostr::Event bad_sig = real;
  bad_sig.sig.bytes[7] ^= 0x01;
  nostr::Event bad_id = real;
  bad_id.content = "changed after signing";
  const std::string sub = channel_sub_id(channel_a());

  log::CaptureSink logs;
  EXPECT_TRUE(route_event(on(sub, bad_sig), *sinks.outlets, state, true));
  EXPECT_TRUE(route_event(on(sub, bad_id), *sinks.outlets, state, true));
  // Neither copy is delivered or moves the channel's last seen time. Both warnings name the real
  // event's id, since the copies carry it.
  EXPECT_TRUE(sinks.take_events().empty());
  EXPECT_FALSE(state.channel_last_seen.contains(channel_a()));
  const std::string id = real.id.to_hex();
  EXPECT_TRUE(logs.contains(
      Level::kWarn, kRelayLogTarget,
      "dropping event " + id + " from subscription " + sub + ": signature does not verify"));
  EXPECT_TRUE(logs.contains(
      Level::kWarn, kRelayLogTarget,
      "dropping event " + id + " from subscription " + sub + ": id does not match its content"));

  // The forged copies left no trace in the dedup window: the real event still gets through.
  EXPECT_TRUE(route_event(on(sub, real), *sinks.outlets, state, true));
  ASSERT_EQ(sinks.take_events().size(), 1u);

  // Membership notifications and control frames are checked the same way.
  nostr::Event membership =
      signed_event(kMembershipAddedKind, {{"h", channel_b().to_string()}}, 400);
  // A flipped signature bit on a membership notification. The control frame has its kind changed
  // after signing, so its id no longer matches.
  membership.sig.bytes[0] ^= 0x80;
  EXPECT_TRUE(
      route_event(on(std::string(kMembershipSubId), membership), *sinks.outlets, state, true));
  nostr::Event control = signed_event(core::kind::kObserverFrame, {});
  control.kind = 1;
  EXPECT_TRUE(
      route_event(on(std::string(kObserverControlSubId), control), *sinks.outlets, state, true));
  EXPECT_TRUE(sinks.take_events().empty());
  EXPECT_FALSE(sinks.control->try_recv());
}

TEST(InboundEvents, AFullEventChannelDropsTheEventForgetsItsIdAndAsksForAResubscription) {
  // With capacity 1, the first event fills the channel and the second, at 150, finds it full.
  Sinks sinks(/*event_capacity=*/1);
  BgState state;
  const std::string sub = channel_sub_id(channel_a());
  const nostr::Event first = channel_message(channel_a(), 200);
  const nostr::Event second = channel_message(channel_a(), 150);
  log::CaptureSink logs;

  EXPECT_TRUE(route_event(on(sub, first), *sinks.outlets, state, true));
  EXPECT_TRUE(route_event(on(sub, second), *sinks.outlets, state, true));
  // The dropped id is kept out of the dedup window so a resubscription can deliver it. The lost
  // time 150 is recorded and, with last seen at 200, channel_since gives 150, reaching back to the
  // dropped event.
  EXPECT_FALSE(state.dedup.contains(second.id.to_hex()));
  EXPECT_EQ(state.channel_lost_since.at(channel_a()), 150u);
  EXPECT_TRUE(state.proactive_resubscribe_pending);
  EXPECT_EQ(state.channel_since(channel_a()), 150u);
  const auto warned = logs.find(Level::kWarn, kRelayLogTarget,
                                "event channel full — dropping event for channel " +
                                    channel_a().to_string() + " — proactive resubscribe queued");
  ASSERT_EQ(warned.size(), 1u);
  // The warning carries the dropped event's timestamp as its ts field.
  EXPECT_EQ(warned[0].field("ts")->value, "150");
  // With a capacity of 1 the threshold is 0: every offer warns, the second as a count.
  EXPECT_EQ(logs.find(Level::kWarn, kRelayLogTarget,
                      "event channel at ≥80% capacity — backpressure imminent")
                .size(),
            1u);
  // Flushing writes the counted repeat of the capacity warning.
  state.log_repeats.flush();
  EXPECT_TRUE(logs.contains(Level::kWarn, kRelayLogTarget,
                            "repeated 1 more time(s) within 60s: event channel at ≥80% capacity — "
                            "backpressure imminent"));

  // The resubscription delivers the dropped event again, and it is no longer a duplicate.
  ASSERT_EQ(sinks.take_events().size(), 1u);
  // After the channel is drained, the dropped event routed again is delivered, because its id was
  // never recorded.
  EXPECT_TRUE(route_event(on(sub, second), *sinks.outlets, state, true));
  const auto again = sinks.take_events();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].event.id, second.id);
}

TEST(InboundEvents, MembershipNotificationsTakeTheirChannelFromTheFirstUuidHTag) {
  Sinks sinks(/*event_capacity=*/1);
  BgState state;
  const std::string sub(kMembershipSubId);
  log::CaptureSink logs;

  // The first h tag has no value and the second is not a UUID, so channel_b from the third becomes
  // the event's channel, and membership_since takes the event's 500.
  const nostr::Event added = signed_event(
      kMembershipAddedKind, {{"h"}, {"h", "general"}, {"h", channel_b().to_string()}}, 500);
  EXPECT_TRUE(route_event(on(sub, added), *sinks.outlets, state, true));
  EXPECT_EQ(state.membership_since, 500u);
  const auto delivered = sinks.take_events();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].channel, channel_b());
  EXPECT_EQ(delivered[0].subscription_id, kMembershipSubId);

  // Membership notifications are deduplicated too: the same id again is skipped with a debug line.
  EXPECT_TRUE(route_event(on(sub, added), *sinks.outlets, state, true));
  EXPECT_TRUE(logs.contains(Level::kDebug, kRelayLogTarget,
                            "duplicate membership notification — skipping"));

  // An uppercase H is not an h tag, so the notification is dropped with a warning.
  const nostr::Event untagged =
      signed_event(kMembershipAddedKind, {{"H", channel_b().to_string()}});
  EXPECT_TRUE(route_event(on(sub, untagged), *sinks.outlets, state, true));
  EXPECT_TRUE(logs.contains(Level::kWarn, kRelayLogTarget,
                            "membership notification missing h tag — dropping"));
  EXPECT_TRUE(sinks.take_events().empty());

  // An older notification that does not fit: the lost time is kept, the seen time stays.
  const nostr::Event fills =
      signed_event(kMembershipAddedKind, {{"h", channel_a().to_string()}}, 600);
  const nostr::Event lost =
      signed_event(kMembershipRemovedKind, {{"h", channel_a().to_string()}}, 450);
  // The channel was drained, so the notification at 600 takes the single slot and the one at 450
  // is dropped. membership_since stays 600, the lost time 450 is kept for the resubscription, and
  // the dropped id stays out of dedup.
  EXPECT_TRUE(route_event(on(sub, fills), *sinks.outlets, state, true));
  EXPECT_TRUE(route_event(on(sub, lost), *sinks.outlets, state, true));
  EXPECT_EQ(state.membership_since, 600u);
  EXPECT_EQ(state.membership_lost_since, 450u);
  EXPECT_TRUE(state.proactive_resubscribe_pending);
  EXPECT_FALSE(state.dedup.contains(lost.id.to_hex()));
  EXPECT_TRUE(logs.contains(Level::kWarn, kRelayLogTarget,
                            "membership notification dropped (backpressure) — proactive "
                            "resubscribe queued"));
}

TEST(InboundEvents, ControlFramesGoToTheControlChannelUndeduplicated) {
  // Room for only two control frames.
  Sinks sinks(/*event_capacity=*/8, /*control_capacity=*/2);
  BgState state;
  const std::string sub(kObserverControlSubId);
  const nostr::Event frame = signed_event(core::kind::kObserverFrame, {});
  log::CaptureSink logs;
  EXPECT_TRUE(route_event(on(sub, frame), *sinks.outlets, state, true));
  // The same control frame is queued again, because control frames bypass the dedup window.
  EXPECT_TRUE(route_event(on(sub, frame), *sinks.outlets, state, true));
  EXPECT_TRUE(route_event(on(sub, frame), *sinks.outlets, state, true));  // full: lost
  EXPECT_TRUE(logs.contains(Level::kWarn, kRelayLogTarget,
                            "observer control event dropped because control channel is full"));
  EXPECT_TRUE(sinks.control->try_recv());
  EXPECT_TRUE(sinks.control->try_recv());
  EXPECT_FALSE(sinks.control->try_recv());
  EXPECT_TRUE(sinks.take_events().empty());
  EXPECT_FALSE(state.dedup.contains(frame.id.to_hex()));
}

TEST(InboundEvents, UnknownSubscriptionsAreDroppedAndAClosedConsumerEndsTheConnection) {
  Sinks sinks;
  BgState state;
  log::CaptureSink logs;
  // An event on an unknown subscription id is warned about and dropped, but route_event still
  // returns true, so the connection goes on.
  EXPECT_TRUE(route_event(on("sub-x", channel_message(channel_a())), *sinks.outlets, state, true));
  EXPECT_TRUE(logs.contains(Level::kWarn, kRelayLogTarget,
                            "received EVENT for unknown subscription sub-x"));
  // A channel no longer subscribed still gets its events.
  EXPECT_TRUE(route_event(on(channel_sub_id(channel_b()), channel_message(channel_b())),
                          *sinks.outlets, state, true));
  // channel_b's event arrives because its channel comes from the subscription id, not from
  // state.subscriptions.
  EXPECT_EQ(sinks.take_events().size(), 1u);

  // With both consumers closed, every route now returns false, the signal that ends the
  // connection.
  sinks.events.reset();
  sinks.control.reset();
  EXPECT_FALSE(route_event(on(channel_sub_id(channel_a()), channel_message(channel_a())),
                           *sinks.outlets, state, true));
  EXPECT_FALSE(route_event(on(std::string(kMembershipSubId),
                              signed_event(kMembershipAddedKind, {{"h", channel_a().to_string()}})),
                           *sinks.outlets, state, true));
  EXPECT_FALSE(route_event(
      on(std::string(kObserverControlSubId), signed_event(core::kind::kObserverFrame, {})),
      *sinks.outlets, state, true));
}

TEST(FrameChecks, ARunIsCheckedInPartsKeepsItsOrderAndSkipsKnownIds) {
  runtime::Runtime rt{runtime::test::small_runtime()};
  std::vector<std::string> texts;
  std::vector<std::string> ids;
  // 70 events, all valid except 41 (signature bit flipped) and 42 (content edited after signing),
  // followed by a notice and a non-JSON line, for 72 texts in all.
  for (int i = 0; i < 70; ++i) {
    nostr::Event e = channel_message(channel_a(), 1000 + static_cast<std::uint64_t>(i));
    if (i == 41) e.sig.bytes[3] ^= 0x10;
    if (i == 42) e.content = "edited";
    ids.push_back(e.id.to_hex());
    texts.push_back(R"(["EVENT","ch-x",)" + e.as_json() + "]");
  }
  texts.push_back(R"(["NOTICE","between"])");
  texts.push_back("not json");
  TwoGenDedup known;
  known.insert(ids[7]);  // already handed over: dropped as a duplicate, not worth a check
  const auto frames = rt.block_on(owned([&]() -> runtime::awaitable<std::vector<CheckedFrame>> {
    // check_frames returns one CheckedFrame per text, in input order.
    co_return co_await check_frames(texts, known);
  }));
  ASSERT_EQ(frames.size(), texts.size());
  for (std::size_t i = 0; i < 70; ++i) {
    ASSERT_TRUE(frames[i].parsed) << i;
    EXPECT_EQ(frames[i].parsed->get<RelayMessage::Event>()->event.id.to_hex(), ids[i]);
    // Id 7 is already known, so its frame is parsed but given no verdict.
    if (i == 7) {
      EXPECT_FALSE(frames[i].verdict);
      continue;
    }
    ASSERT_TRUE(frames[i].verdict) << i;
    // A set verdict without a reason means the event passed; otherwise the verdict holds the
    // reason it failed.
    const std::string verdict = *frames[i].verdict ? *frames[i].verdict : "";
    EXPECT_EQ(verdict, i == 41   ? "signature does not verify"
                       : i == 42 ? "id does not match its content"
                                 : "")
        << i;
  }
  // A frame that is not an event is parsed but never checked. Text that does not parse keeps its
  // raw text and has no parsed message.
  EXPECT_EQ(frames[70].parsed->get<RelayMessage::Notice>()->message, "between");
  EXPECT_FALSE(frames[70].verdict);
  EXPECT_FALSE(frames[71].parsed);
  EXPECT_EQ(frames[71].text, "not json");
}

// ---- Over a live connection ----

class InboundFrames : public LinkFixture {
 protected:
  // Passes one text frame through handle_ws_message on the live socket; false means the connection
  // should end.
  bool handle(std::string text) {
    return run([&]() -> runtime::awaitable<bool> {
      co_return co_await handle_ws_message(ws_client::Message::text(text), *socket, *sinks.outlets,
                                           state, context);
    });
  }
  // A monotonic clock that moves only when the test moves `now`.
  RelayClock still_clock() {
    // The monotonic reading is the fixture's now, so log repeat intervals move only when a test
    // advances it; wall-clock time stays real.
    return RelayClock{[this] { return now; }, [] { return std::chrono::system_clock::now(); }};
  }
  Sinks sinks;
  BgState state;
  Instant now{};
};

TEST_F(InboundFrames, MessageKindsOtherThanProtocolFrames) {
  struct Case {
    ws_client::Message message;
    bool kept;
  };
  // Only a Close frame ends the connection. Binary, pong, ping, unparsable text, an unknown
  // message type and an oversized message are all kept.
  const Case cases[] = {
      {{ws_client::MessageKind::kBinary, "bytes", {}}, true},
      {{ws_client::MessageKind::kPong, "p", {}}, true},
      {{ws_client::MessageKind::kPing, "p", {}}, true},
      {ws_client::Message::text("not json"), true},
      {ws_client::Message::text(R"(["COUNT","x"])"), true},
      {{ws_client::MessageKind::kClose, "", ws_client::CloseFrame{}}, false},
      {{ws_client::MessageKind::kOversized, "", {}, 20u << 20}, true},
  };
  log::CaptureSink logs;
  for (const Case& c : cases) {
    const bool kept = run([&]() -> runtime::awaitable<bool> {
      co_return co_await handle_ws_message(c.message, *socket, *sinks.outlets, state, context);
    });
    EXPECT_EQ(kept, c.kept) << c.message.data;
  }
  EXPECT_TRUE(logs.contains(Level::kDebug, kRelayLogTarget, "relay sent Close frame"));
  // Both parse failures are of one kind: the first is written, the second counted.
  EXPECT_EQ(count_prefixed(relay_logs(logs, Level::kWarn), "failed to parse relay message: "), 1u);
  state.log_repeats.flush();
  EXPECT_TRUE(logs.contains(
      Level::kWarn, kRelayLogTarget,
      "repeated 1 more time(s) within 60s: failed to parse relay message: {} — raw: {}"));
  // 20u << 20 is 20971520 bytes, over the 524288-byte limit, so the message is dropped with a
  // warning.
  EXPECT_EQ(
      count_prefixed(relay_logs(logs, Level::kWarn),
                     "relay message of 20971520 bytes exceeds the 524288 byte limit — dropped"),
      1u);
  EXPECT_TRUE(frames_so_far().empty());  // a ping is answered by the transport, not here
}

TEST_F(InboundFrames, OkSettlesInFlightFramesAndAnAuthRejectionEndsTheConnection) {
  const nostr::Event observer = signed_event(core::kind::kObserverFrame, {});
  const nostr::Event run_frame = signed_event(kRunProgressFrameKind, {{"run", "r1"}});
  // Both frames are tracked as awaiting the relay's OK.
  state.track_observer_in_flight(observer);
  state.track_run_in_flight("r1", run_frame);

  // Rejected for another reason: settled all the same, not sent again.
  EXPECT_TRUE(
      handle(nlohmann::json::array({"OK", observer.id.to_hex(), false, "blocked: spam"}).dump()));
  // An accepted OK settles the run frame just as the rejected one settled the observer frame.
  EXPECT_TRUE(handle(nlohmann::json::array({"OK", run_frame.id.to_hex(), true, ""}).dump()));
  EXPECT_TRUE(state.observer_frames_in_flight.empty());
  EXPECT_TRUE(state.run_frames_in_flight.empty());

  log::CaptureSink logs;
  // An auth-required rejection returns false and logs that a reconnect follows.
  EXPECT_FALSE(handle(R"(["OK","abc",false,"auth-required: sign in first"])"));
  EXPECT_TRUE(logs.contains(Level::kWarn, kRelayLogTarget,
                            "mid-session AUTH rejected (event abc): auth-required: sign in first "
                            "— triggering reconnect"));
}

TEST_F(InboundFrames, ClosedIsHandledByClass) {
  const base::Uuid a = channel_a();
  const base::Uuid b = channel_b();
  // Channel a is subscribed with a kind-9 filter and last seen at 1000; membership was last seen
  // at 700 and lost at 650.
  state.subscriptions[a] = channel_sub_id(a);
  state.channel_filters[a] = ChannelFilter{std::vector<std::uint16_t>{9}, true};
  state.channel_last_seen[a] = 1000;
  state.membership_since = 700;
  state.membership_lost_since = 650;

  struct Case {
    const char* name;
    std::string sub_id;
    std::string message;
    bool kept;
    std::vector<std::string> frames;  // REQs sent in answer (their since checked separately)
  };
  const std::string sub_a = channel_sub_id(a);
  const Case cases[] = {
      {"revoked text with a trailing space is an auth error",
       sub_a,
       "restricted: channel access revoked ",
       false,
       {}},
      {"revoked text on membership is an auth error",
       std::string(kMembershipSubId),
       "restricted: channel access revoked",
       false,
       {}},
      {"auth-required", sub_a, "auth-required: who are you", false, {}},
      {"error class on a subscribed channel", sub_a, "error: shutting down", true, {sub_a}},
      {"error class on an unsubscribed channel", channel_sub_id(b), "error: x", true, {}},
      {"error class on membership",
       std::string(kMembershipSubId),
       "error: x",
       true,
       {std::string(kMembershipSubId)}},
      {"error class on observer control",
       std::string(kObserverControlSubId),
       "",
       true,
       {std::string(kObserverControlSubId)}},
      {"unknown subscription", "whatever", "error: x", true, {}},
  };
  // Revoked access and auth-required end the connection. An error class resends the REQ only for
  // subscriptions still held (the channel, membership and observer control); an unknown or
  // unsubscribed id sends nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handle(nlohmann::json::array({"CLOSED", c.sub_id, c.message}).dump()), c.kept);
    std::vector<std::string> reqs;
    // Each case expects only its own REQs, so frames_so_far must cover just what was sent since
    // the previous case.
    for (const std::string& f : frames_so_far()) reqs.push_back(frame_json(f)[1]);
    EXPECT_EQ(reqs, c.frames);
  }
  // The channel REQ asked from its last seen time; membership from the lost time.
  const auto all = sent.frames();
  for (const std::string& f : all) {
    // Entries starting with marker- are not relay frames and are skipped.
    if (f.starts_with("marker-")) continue;
    const auto json = frame_json(f);
    if (json[1] == sub_a) {
      // Both resubscriptions reach back 5 s from the stored time: last seen 1000 gives since 995,
      // and lost 650 gives 645.
      EXPECT_EQ(json[2]["since"], 995);
      EXPECT_EQ(json[2]["kinds"], nlohmann::json::array({9}));
      // The REQ keeps the channel's stored kinds and also filters #p by the agent's public key.
      EXPECT_EQ(json[2]["#p"], nlohmann::json::array({agent_keys()->public_key().to_hex()}));
    }
    if (json[1] == kMembershipSubId) {
      EXPECT_EQ(json[2]["since"], 645);
    }
  }
  // Lost times are kept until the requests' stored events have ended.
  EXPECT_TRUE(state.membership_lost_since);
  // The end-of-stored-events signal for membership clears its lost time.
  state.note_end_of_stored(kMembershipSubId);
  EXPECT_FALSE(state.membership_lost_since);
  EXPECT_TRUE(state.observer_control_wanted);

  // Access revoked on a channel: dropped and forgotten, the connection kept, nothing sent.
  EXPECT_TRUE(
      handle(nlohmann::json::array({"CLOSED", sub_a, "restricted: not a channel member"}).dump()));
  // "channel access revoked" ends the connection, but "not a channel member" only drops the
  // channel's subscription, last seen time and filter.
  EXPECT_FALSE(state.subscriptions.contains(a));
  EXPECT_FALSE(state.channel_last_seen.contains(a));
  EXPECT_FALSE(state.channel_filters.contains(a));
  EXPECT_TRUE(frames_so_far().empty());
}

TEST_F(InboundFrames, RateLimitedClosedParksTheSubscriptionAndArmsTheGate) {
  const base::Uuid a = channel_a();
  log::CaptureSink logs;
  EXPECT_TRUE(
      handle(R"(["CLOSED","agent-observer-control","rate-limited: slow down, retry in 30s"])"));
  // The observer-control subscription is marked for resubscription, and the shared gate is armed.
  EXPECT_TRUE(state.observer_control_resub_pending);
  ASSERT_TRUE(state.rate_limited_until);
  const auto armed = *state.rate_limited_until - state.now();
  EXPECT_GE(armed, 23s);  // 30 s jittered: 24 to 26.8 s
  EXPECT_LE(armed, 27s);
  EXPECT_EQ(count_prefixed(relay_logs(logs, Level::kWarn),
                           "subscription agent-observer-control rate-limited — parking until ~"),
            1u);

  EXPECT_TRUE(handle(nlohmann::json::array({"CLOSED", channel_sub_id(a), "rate-limited:"}).dump()));
  // A bare "rate-limited:" on a channel parks it until the gate's current deadline.
  EXPECT_EQ(state.rate_limited_pending.at(a), *state.rate_limited_until);
  EXPECT_TRUE(handle(R"(["CLOSED","membership-notif","rate-limited: too many"])"));
  EXPECT_TRUE(state.membership_resub_pending);
  // Nothing is resent while the gate is armed.
  EXPECT_TRUE(frames_so_far().empty());
}

TEST_F(InboundFrames, ARateLimitNoticeArmsTheGateAndRequeuesFramesInFlight) {
  const nostr::Event o1 = signed_event(core::kind::kObserverFrame, {});
  const nostr::Event o2 = signed_event(core::kind::kObserverFrame, {});
  const nostr::Event parked = signed_event(core::kind::kObserverFrame, {});
  const nostr::Event run_frame = signed_event(kRunProgressFrameKind, {{"run", "r1"}});
  // One gated frame is parked before the NOTICE; two observer frames and one run frame are in
  // flight.
  state.park_gated_observer_frame(parked);
  state.track_observer_in_flight(o1);
  state.track_observer_in_flight(o2);
  state.track_run_in_flight("r1", run_frame);
  log::CaptureSink logs;

  EXPECT_TRUE(handle(R"(["NOTICE","rate-limited: no hint here"])"));
  ASSERT_TRUE(state.rate_limited_until);
  const auto armed = *state.rate_limited_until - state.now();
  EXPECT_GE(armed, 3900ms);  // no hint: 5 s jittered
  EXPECT_LE(armed, 4500ms);
  // The frames in flight go back in front of the parked one and keep their order (o1, o2, then
  // parked); the run frame moves to its own gated queue.
  ASSERT_EQ(state.gated_observer_frames.size(), 3u);
  EXPECT_EQ(state.gated_observer_frames[0].id, o1.id);
  EXPECT_EQ(state.gated_observer_frames[1].id, o2.id);
  EXPECT_EQ(state.gated_observer_frames[2].id, parked.id);
  ASSERT_EQ(state.gated_run_frames.size(), 1u);
  EXPECT_TRUE(
      logs.contains(Level::kWarn, kRelayLogTarget, "relay NOTICE: rate-limited: no hint here"));
  EXPECT_EQ(
      count_prefixed(relay_logs(logs, Level::kWarn), "rate-limit gate armed via NOTICE until ~"),
      1u);

  // Any other notice is only logged.
  EXPECT_TRUE(handle(R"(["NOTICE"])"));
  EXPECT_TRUE(logs.contains(Level::kWarn, kRelayLogTarget, "relay NOTICE: "));
}

// Faulty frames of every kind a relay can send over and over, interleaved: each kind is written
// once, then counted until its interval ends, when the count is written.
TEST_F(InboundFrames, RepeatedWarningsAreWrittenOncePerKindAndIntervalThenCounted) {
  // The state is replaced with one on the still clock before any frame is handled, so repeat
  // intervals advance only when the test moves now.
  state = BgState(still_clock());
  const base::Uuid a = channel_a();
  const std::string sub_a = channel_sub_id(a);
  state.subscriptions[a] = sub_a;
  nostr::Event bad_sig = channel_message(a);
  bad_sig.sig.bytes[5] ^= 0x01;
  nostr::Event bad_id = channel_message(a);
  bad_id.content = "edited after signing";
  const auto event_frame = [](std::string_view sub, const nostr::Event& e) {
    return R"(["EVENT",")" + std::string(sub) + R"(",)" + e.as_json() + "]";
  };
  const std::string dropped = "dropping event " + bad_sig.id.to_hex() + " from subscription ";
  struct Line {
    std::string first;  // the first line's text, or its beginning
    std::string kind;
  };
  struct Case {
    std::string frame;
    std::vector<Line> lines;
  };
  // The unknown CLOSED and the rate-limit NOTICE each write two kinds of line, so kinds counts
  // lines, not cases.
  const Case cases[] = {
      {event_frame(sub_a, bad_sig),
       {{dropped + sub_a + ": signature does not verify",
         "dropping event {} from subscription {}: signature does not verify"}}},
      {event_frame(sub_a, bad_id),
       {{"dropping event " + bad_id.id.to_hex() + " from subscription " + sub_a +
             ": id does not match its content",
         "dropping event {} from subscription {}: id does not match its content"}}},
      {event_frame("sub-x", channel_message(a)),
       {{"received EVENT for unknown subscription sub-x",
         "received EVENT for unknown subscription {}"}}},
      {event_frame(kMembershipSubId, signed_event(kMembershipAddedKind, {})),
       {{"membership notification missing h tag — dropping",
         "membership notification missing h tag — dropping"}}},
      {"not json",
       {{"failed to parse relay message: ", "failed to parse relay message: {} — raw: {}"}}},
      {R"(["CLOSED","whatever","error: x"])",
       {{"subscription whatever closed by relay: error: x", "subscription {} closed by relay: {}"},
        {"CLOSED for unknown subscription whatever — ignoring",
         "CLOSED for unknown subscription {} — ignoring"}}},
      {nlohmann::json::array({"CLOSED", sub_a, "restricted: not a channel member"}).dump(),
       {{"channel " + a.to_string() +
             " access denied by relay: restricted: not a channel member — dropping "
             "subscription, keeping connection",
         "channel {} access denied by relay: {} — dropping subscription, keeping connection"}}},
      {R"(["CLOSED","membership-notif","rate-limited: slow"])",
       {{"subscription membership-notif rate-limited — parking until ~",
         "subscription {} rate-limited — parking until ~{:.1f}s, gate armed"}}},
      {R"(["NOTICE","rate-limited: slow down"])",
       {{"relay NOTICE: rate-limited: slow down", "relay NOTICE: rate-limited: slow down"},
        {"rate-limit gate armed via NOTICE until ~",
         "rate-limit gate armed via NOTICE until ~{:.1f}s from now"}}},
  };
  constexpr std::size_t kRounds = 100;
  log::CaptureSink logs;
  for (std::size_t round = 0; round < kRounds; ++round) {
    // 100 rounds of every case, none of which ends the connection.
    for (const Case& c : cases) EXPECT_TRUE(handle(c.frame)) << c.frame;
  }
  now += 59s;  // still within every kind's interval
  state.log_repeats.flush_due();
  state.notice_repeats.flush_due();
  std::size_t kinds = 0;
  for (const Case& c : cases) {
    for (const Line& line : c.lines) {
      SCOPED_TRACE(line.kind);
      ++kinds;
      // Within the interval, each kind has been written exactly once, and nothing else has been
      // warned.
      EXPECT_EQ(count_prefixed(relay_logs(logs, Level::kWarn), line.first), 1u);
    }
  }
  EXPECT_EQ(relay_logs(logs, Level::kWarn).size(), kinds);

  now += 1s;  // every interval has ended: the counts are written without a further frame
  state.log_repeats.flush_due();
  state.notice_repeats.flush_due();
  for (const Case& c : cases) {
    for (const Line& line : c.lines) {
      // The count line uses the kind's format text, not the filled line: of 100 frames, one was
      // written and 99 counted.
      EXPECT_TRUE(logs.contains(Level::kWarn, kRelayLogTarget,
                                "repeated 99 more time(s) within 60s: " + line.kind));
    }
  }
  EXPECT_EQ(relay_logs(logs, Level::kWarn).size(), 2 * kinds);
  // The next frame of a kind is written in full again.
  EXPECT_TRUE(handle(cases[0].frame));
  // The interval has ended, so this frame is written in full rather than counted.
  EXPECT_EQ(count_prefixed(relay_logs(logs, Level::kWarn), cases[0].lines[0].first), 2u);
}

// Notices are counted by their text, a few texts at a time; a relay that varies its text gets
// the notices beyond those counted together.
TEST_F(InboundFrames, NoticesAreCountedByTextAndManyTextsTogether) {
  // The same still clock keeps all five rounds inside one interval.
  state = BgState(still_clock());
  log::CaptureSink logs;
  // Twelve more texts than are counted one by one.
  constexpr std::size_t kTexts = kNoticeTextsMax + 12;
  for (int round = 0; round < 5; ++round) {
    for (std::size_t i = 0; i < kTexts; ++i) {
      EXPECT_TRUE(handle(nlohmann::json::array({"NOTICE", "n" + std::to_string(i)}).dump()));
    }
  }
  // The first kNoticeTextsMax texts each get their own line, and the first text past them is
  // written once under the shared kind, while the other eleven stay silent.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i <= kNoticeTextsMax; ++i) {
    expected.push_back("relay NOTICE: n" + std::to_string(i));
  }
  EXPECT_EQ(relay_logs(logs, Level::kWarn), expected);
  state.notice_repeats.flush();
  // Each separately counted text saw 5 notices: one written, 4 counted.
  for (std::size_t i = 0; i < kNoticeTextsMax; ++i) {
    expected.push_back("repeated 4 more time(s) within 60s: relay NOTICE: n" + std::to_string(i));
  }
  // The overflow texts share one count: 5 rounds of 12 texts make 60 notices, one written and 59
  // counted.
  expected.push_back("repeated " + std::to_string(5 * (kTexts - kNoticeTextsMax) - 1) +
                     " more time(s) within 60s: relay NOTICE: {}");
  EXPECT_EQ(relay_logs(logs, Level::kWarn), expected);
}

TEST_F(InboundFrames, AMidSessionChallengeIsAnsweredWithASignedAuthFrame) {
  // A mid-session challenge gets an AUTH answer, while an EOSE for an unknown subscription sends
  // nothing.
  EXPECT_TRUE(handle(R"(["AUTH","second-challenge"])"));
  EXPECT_TRUE(handle(R"(["EOSE","ch-x"])"));
  const auto frames = frames_so_far();
  ASSERT_EQ(frames.size(), 1u);
  const auto json = frame_json(frames[0]);
  EXPECT_EQ(json[0], "AUTH");
  auto event = nostr::Event::from_json_value(json[1]);
  ASSERT_TRUE(event);
  EXPECT_TRUE(nostr::has_valid_signature(*event));
  // The answer carries the challenge and the relay's URL as tags.
  EXPECT_EQ(event->tags,
            (std::vector<nostr::Tag>{{"challenge", "second-challenge"}, {"relay", relay.url()}}));
}

TEST_F(InboundFrames, TheHandshakeBufferIsReplayedWithoutItsChallenges) {
  const nostr::Event event = channel_message(channel_a());
  HandshakeBuffer buffer;
  // A challenge in the buffer is skipped rather than answered.
  buffer.push_back(RelayMessage{RelayMessage::Auth{"old"}});
  buffer.push_back(RelayMessage{RelayMessage::Event{channel_sub_id(channel_a()), event}});
  // An auth-required CLOSED ends the replay: the call returns false, and the event after it is
  // never routed.
  buffer.push_back(RelayMessage{RelayMessage::Closed{"membership-notif", "auth-required: x"}});
  buffer.push_back(
      RelayMessage{RelayMessage::Event{channel_sub_id(channel_a()), channel_message(channel_a())}});
  const bool kept = run([&]() -> runtime::awaitable<bool> {
    co_return co_await process_handshake_buffer(std::move(buffer), *socket, *sinks.outlets, state,
                                                context);
  });
  EXPECT_FALSE(kept);
  const auto delivered = sinks.take_events();
  ASSERT_EQ(delivered.size(), 1u);  // the frame after the drop signal was discarded
  EXPECT_EQ(delivered[0].event.id, event.id);
  EXPECT_TRUE(frames_so_far().empty());  // the old challenge was not answered again

  // An empty buffer leaves the connection open.
  const bool empty = run([&]() -> runtime::awaitable<bool> {
    co_return co_await process_handshake_buffer({}, *socket, *sinks.outlets, state, context);
  });
  EXPECT_TRUE(empty);
}

}  // namespace
}  // namespace tavrel::relay
