// Carrying commands out on a live connection to a recording relay (the REQ's since, the gate's
// holding rules, CLOSE, publication paths, failed sends) and recording them as intent.
#include "relay/commands.hpp"

#include <gtest/gtest.h>

#include "core/kind.hpp"
#include "link_support.hpp"

namespace tavrel::relay {
namespace {

using namespace test;
using log::Level;

// Whole seconds of the Unix clock. The tests compare it, within a few seconds' tolerance, with the
// since values that REQ frames carry.
std::uint64_t now_secs() { return now_unix_seconds(); }

// Each test drives commands over the fixture's live socket and reads back the frames the recording
// relay received. The state field is what those commands change from one call to the next.
class Commands : public LinkFixture {
 protected:
  // Runs one command to completion on the fixture's runtime. It returns false only when a send
  // failed, and true when a frame was sent, held back or dropped.
  bool execute(RelayCommand command) {
    return run([&]() -> runtime::awaitable<bool> {
      co_return co_await execute_connected_command(std::move(command), *socket, state, context);
    });
  }
  // With kinds unset and mention false, the result is the default ChannelFilter, whose REQ carries
  // neither "kinds" nor "#p".
  static RelayCommand subscribe(base::Uuid channel, std::optional<std::uint64_t> since,
                                std::optional<std::vector<std::uint16_t>> kinds = std::nullopt,
                                bool mention = false) {
    return RelayCommand{RelayCommand::Subscribe{channel, std::move(kinds), since, mention}};
  }
  static RelayCommand publish(nostr::Event event) {
    return RelayCommand{RelayCommand::PublishEvent{std::move(event)}};
  }

  BgState state;
};

TEST_F(Commands, SubscribeWhileGatedParksTheChannelAndRecordsItsIntent) {
  // The returned instant is what a parked channel stores in rate_limited_pending, as checked
  // below.
  const Instant gate = state.set_rate_limit_gate(30);
  log::CaptureSink logs;
  // While the gate is set, the subscription id, the filter and the requested since are all stored
  // as though the REQ had gone out, yet no frame is written.
  EXPECT_TRUE(execute(subscribe(channel_a(), 3, std::vector<std::uint16_t>{9}, true)));
  EXPECT_TRUE(frames_so_far().empty());
  EXPECT_EQ(state.subscriptions.at(channel_a()), channel_sub_id(channel_a()));
  EXPECT_EQ(state.channel_filters.at(channel_a()),
            (ChannelFilter{std::vector<std::uint16_t>{9}, true}));
  EXPECT_EQ(state.channel_requested_since.at(channel_a()), 3u);
  EXPECT_EQ(state.rate_limited_pending.at(channel_a()), gate);
  EXPECT_TRUE(logs.contains(Level::kDebug, kRelayLogTarget,
                            "rate-gated: deferring REQ for channel " + channel_a().to_string() +
                                " to rate_limited_pending"));

  // The CLOSE of an Unsubscribe is never held back.
  EXPECT_TRUE(execute(RelayCommand{RelayCommand::Unsubscribe{channel_a()}}));
  const auto frames = frames_so_far();
  ASSERT_EQ(frames.size(), 1u);
  // The CLOSE names the "ch-" subscription id built from the channel. Besides sending it, the
  // Unsubscribe drops the parked entry and the requested since.
  EXPECT_EQ(frames[0], R"(["CLOSE","ch-3f2504e0-4f89-41d3-9a0c-0305e82c3301"])");
  EXPECT_FALSE(state.subscriptions.contains(channel_a()));
  EXPECT_FALSE(state.rate_limited_pending.contains(channel_a()));
  EXPECT_FALSE(state.channel_requested_since.contains(channel_a()));
}

TEST_F(Commands, TheSubscribeReqAsksFromTheLastSeenTimeElseTheRequestedSince) {
  // A last-seen time of 1000 outweighs the command's since: the REQ below asks from 995, which is
  // five seconds earlier.
  state.channel_last_seen[channel_a()] = 1000;
  state.rate_limited_pending[channel_a()] = state.now();
  state.resubscribe_retry.insert(channel_a());
  EXPECT_TRUE(execute(subscribe(channel_a(), 3)));  // the command's since does not matter here
  // channel_b has no last-seen time, so the requested 3 is used. The frame shows since 0,
  // consistent with the five-second lookback seen on channel_a stopping at zero.
  EXPECT_TRUE(execute(subscribe(channel_b(), 3, std::vector<std::uint16_t>{9, 7}, true)));
  // A second Subscribe keeps the first requested since and replaces the filter.
  EXPECT_TRUE(execute(subscribe(channel_b(), 50)));

  const auto frames = frames_so_far();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], R"(["REQ","ch-3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
                       R"({"#h":["3f2504e0-4f89-41d3-9a0c-0305e82c3301"],"since":995}])");
  EXPECT_EQ(frames[1], R"(["REQ","ch-0f8fad5b-d9cb-469f-a165-70867728950e",)"
                       R"({"#h":["0f8fad5b-d9cb-469f-a165-70867728950e"],"#p":[")" +
                           agent_keys()->public_key().to_hex() + R"("],"kinds":[9,7],"since":0}])");
  // The third REQ keeps only "#h" and since, because the later default filter replaced kinds and
  // mention. Its since is still 0 because the stored requested since stays 3.
  EXPECT_EQ(frame_json(frames[2])[2],
            frame_json(R"({"#h":["0f8fad5b-d9cb-469f-a165-70867728950e"],"since":0})"));
  EXPECT_EQ(state.channel_requested_since.at(channel_b()), 3u);
  EXPECT_EQ(state.channel_filters.at(channel_b()), ChannelFilter{});
  // A successful REQ for channel_a cleared both its gate entry and its retry mark.
  EXPECT_FALSE(state.rate_limited_pending.contains(channel_a()));
  EXPECT_FALSE(state.resubscribe_retry.contains(channel_a()));
}

TEST_F(Commands, WithoutASinceTheWatermarkOrTheCurrentTimeIsUsed) {
  // There is no since, no last-seen time and no watermark yet, so the REQ asks from about now
  // minus five seconds.
  EXPECT_TRUE(execute(subscribe(channel_a(), std::nullopt)));
  EXPECT_TRUE(execute(RelayCommand{RelayCommand::SubscribeMembership{}}));
  // This command writes no frame, which is why five commands yield four frames. It only sets the
  // watermark that the next Subscribe falls back to.
  EXPECT_TRUE(execute(RelayCommand{RelayCommand::SetStartupWatermark{1234}}));
  EXPECT_TRUE(execute(subscribe(channel_b(), std::nullopt)));
  EXPECT_TRUE(execute(RelayCommand{RelayCommand::SubscribeObserverControl{}}));
  const auto frames = frames_so_far();
  ASSERT_EQ(frames.size(), 4u);
  const std::uint64_t now = now_secs();
  const std::uint64_t a_since = frame_json(frames[0])[2]["since"];
  // The tolerance of 3 seconds allows for the clock moving between the send and this check.
  EXPECT_NEAR(static_cast<double>(a_since), static_cast<double>(now - 5), 3.0);
  // Neither a membership since nor a watermark: "since" is now, and the state keeps none.
  EXPECT_EQ(frame_json(frames[1])[1], kMembershipSubId);
  EXPECT_EQ(frame_json(frames[1])[2]["kinds"], nlohmann::json::array({44100, 44101}));
  EXPECT_NEAR(static_cast<double>(frame_json(frames[1])[2]["since"].get<std::uint64_t>()),
              static_cast<double>(now), 3.0);
  // The watermark 1234 minus the same five seconds gives 1229.
  EXPECT_EQ(frame_json(frames[2])[2]["since"], 1229);
  EXPECT_EQ(frame_json(frames[3])[1], kObserverControlSubId);
  EXPECT_EQ(frame_json(frames[3])[2]["kinds"], nlohmann::json::array({24200}));
  // The sent membership and observer-control subscriptions are also recorded as wanted, not only
  // failed ones.
  EXPECT_TRUE(state.membership_wanted);
  EXPECT_TRUE(state.observer_control_wanted);
  // The watermark filled the empty membership since; a later one leaves it alone.
  EXPECT_EQ(state.membership_since, 1234u);
  EXPECT_TRUE(execute(RelayCommand{RelayCommand::SetStartupWatermark{2000}}));
  EXPECT_EQ(state.startup_watermark, 2000u);
  EXPECT_EQ(state.membership_since, 1234u);
}

TEST_F(Commands, UnsubscribeOfAChannelNeverSubscribedSendsNothing) {
  // Even though no CLOSE is sent, the stray last-seen time is removed.
  state.channel_last_seen[channel_a()] = 5;
  log::CaptureSink logs;
  EXPECT_TRUE(execute(RelayCommand{RelayCommand::Unsubscribe{channel_a()}}));
  EXPECT_TRUE(frames_so_far().empty());
  EXPECT_FALSE(state.channel_last_seen.contains(channel_a()));
  EXPECT_TRUE(relay_logs(logs, Level::kDebug).empty());
}

TEST_F(Commands, PublishingWhileGatedHoldsFramesAndCountsWhatItDrops) {
  // With the gate closed no publication reaches the socket. What happens to each event depends on
  // its kind and on whether it has a "run" tag.
  state.set_rate_limit_gate(30);
  const nostr::Event typing = signed_event(kTypingIndicatorKind, {});
  const nostr::Event message = signed_event(9, {});
  const nostr::Event anonymous_run = signed_event(kRunProgressFrameKind, {});
  const nostr::Event run_frame = signed_event(kRunProgressFrameKind, {{"run", "r1"}});
  const nostr::Event observer = signed_event(core::kind::kObserverFrame, {});
  for (const nostr::Event& e : {typing, message, anonymous_run, run_frame, observer}) {
    EXPECT_TRUE(execute(publish(e)));
  }
  EXPECT_TRUE(frames_so_far().empty());
  ASSERT_TRUE(state.gate_episode);
  // The typing indicator is counted on its own. The plain message and the run frame without a
  // "run" tag both count as other unsent frames, giving 2.
  EXPECT_EQ(state.gate_episode->typing_not_sent, 1u);
  EXPECT_EQ(state.gate_episode->other_not_sent, 2u);
  // Only the run frame that has a "run" tag is parked, with the event held in .second of the
  // entry.
  ASSERT_EQ(state.gated_run_frames.size(), 1u);
  EXPECT_EQ(state.gated_run_frames.front().second.id, run_frame.id);
  ASSERT_EQ(state.gated_observer_frames.size(), 1u);
}

TEST_F(Commands, PublishingWithTheGateOpenSendsAndTracksFramesInFlight) {
  const nostr::Event message = signed_event(9, {});
  const nostr::Event anonymous_run = signed_event(kRunProgressFrameKind, {});
  const nostr::Event run_frame = signed_event(kRunProgressFrameKind, {{"run", "r1"}});
  const nostr::Event observer = signed_event(core::kind::kObserverFrame, {});
  for (const nostr::Event& e : {message, anonymous_run, run_frame, observer}) {
    EXPECT_TRUE(execute(publish(e)));
  }
  const auto frames = frames_so_far();
  ASSERT_EQ(frames.size(), 4u);
  // With the gate open all four events go out in order. Only the tagged run frame and the observer
  // frame are tracked as in flight, the run frame with its run name.
  EXPECT_EQ(frames[0], event_frame(message));
  EXPECT_EQ(frames[1], event_frame(anonymous_run));
  ASSERT_EQ(state.run_frames_in_flight.size(), 1u);
  EXPECT_EQ(state.run_frames_in_flight.front().run, "r1");
  ASSERT_EQ(state.observer_frames_in_flight.size(), 1u);

  // With an older observer frame still parked, a new one queues behind it, and a run frame is
  // parked too so that it does not overtake them.
  const nostr::Event parked = signed_event(core::kind::kObserverFrame, {});
  const nostr::Event later = signed_event(core::kind::kObserverFrame, {});
  const nostr::Event run_later = signed_event(kRunProgressFrameKind, {{"run", "r2"}});
  // Parking a single observer frame by hand, with no gate set, is enough to hold back the
  // publications that follow.
  state.park_gated_observer_frame(parked);
  EXPECT_TRUE(execute(publish(later)));
  EXPECT_TRUE(execute(publish(run_later)));
  EXPECT_TRUE(frames_so_far().empty());
  ASSERT_EQ(state.gated_observer_frames.size(), 2u);
  // New frames join at the back, so parked observer frames keep the order in which they were
  // published.
  EXPECT_EQ(state.gated_observer_frames.back().id, later.id);
  ASSERT_EQ(state.gated_run_frames.size(), 1u);
}

TEST_F(Commands, AFailedSendRecordsTheIntent) {
  // Closes the socket at once, so every send below fails.
  socket->close_now();
  log::CaptureSink logs;
  // A failed REQ makes execute return false, but the subscription and its requested since are
  // still recorded.
  EXPECT_FALSE(execute(subscribe(channel_a(), 10, std::vector<std::uint16_t>{9})));
  EXPECT_EQ(state.subscriptions.at(channel_a()), channel_sub_id(channel_a()));
  EXPECT_EQ(state.channel_requested_since.at(channel_a()), 10u);
  EXPECT_TRUE(logs.contains(Level::kWarn, kRelayLogTarget,
                            "subscribe REQ failed for channel " + channel_a().to_string() +
                                " — recording intent for reconnect"));
  // The send error's own text follows ": ", so the check counts the warnings that start with this
  // prefix and expects exactly one.
  EXPECT_EQ(count_prefixed(relay_logs(logs, Level::kWarn),
                           "failed to send REQ for channel " + channel_a().to_string() + ": "),
            1u);

  // Failed membership and observer-control REQs each set their resub-pending flag.
  EXPECT_FALSE(execute(RelayCommand{RelayCommand::SubscribeMembership{}}));
  EXPECT_TRUE(state.membership_resub_pending);
  EXPECT_FALSE(execute(RelayCommand{RelayCommand::SubscribeObserverControl{}}));
  EXPECT_TRUE(state.observer_control_resub_pending);

  // A failed publication never forces a reconnect; only an observer frame is kept.
  EXPECT_TRUE(execute(publish(signed_event(kRunProgressFrameKind, {{"run", "r"}}))));
  EXPECT_TRUE(execute(publish(signed_event(core::kind::kObserverFrame, {}))));
  EXPECT_EQ(state.gated_observer_frames.size(), 1u);
  EXPECT_TRUE(state.gated_run_frames.empty());
  EXPECT_TRUE(state.run_frames_in_flight.empty());
}

TEST(CommandIntent, ApplyingACommandRecordsItWithoutSending) {
  // There is no socket here: apply_command_to_state only records in the state what each command
  // asks for.
  BgState state;
  state.startup_watermark = 77;
  // The command has no since, so the requested since falls back to the startup watermark 77.
  apply_command_to_state(
      state, RelayCommand{RelayCommand::Subscribe{channel_a(), std::vector<std::uint16_t>{9},
                                                  std::nullopt, true}});
  EXPECT_EQ(state.subscriptions.at(channel_a()), channel_sub_id(channel_a()));
  EXPECT_EQ(state.channel_filters.at(channel_a()),
            (ChannelFilter{std::vector<std::uint16_t>{9}, true}));
  EXPECT_EQ(state.channel_requested_since.at(channel_a()), 77u);

  apply_command_to_state(state, RelayCommand{RelayCommand::SubscribeMembership{}});
  apply_command_to_state(state, RelayCommand{RelayCommand::SubscribeObserverControl{}});
  // The watermark 90 fills the still-empty membership_since, just as it does on a live connection.
  apply_command_to_state(state, RelayCommand{RelayCommand::SetStartupWatermark{90}});
  EXPECT_TRUE(state.membership_wanted);
  EXPECT_TRUE(state.observer_control_wanted);
  EXPECT_EQ(state.startup_watermark, 90u);
  EXPECT_EQ(state.membership_since, 90u);

  // Publications: an observer frame is parked; a run frame survives only while sends are held
  // back; a typing indicator is dropped.
  retain_failed_command_intent(
      state,
      RelayCommand{RelayCommand::PublishEvent{signed_event(core::kind::kObserverFrame, {})}});
  retain_failed_command_intent(state, RelayCommand{RelayCommand::PublishEvent{
                                          signed_event(kRunProgressFrameKind, {{"run", "r"}})}});
  retain_failed_command_intent(
      state, RelayCommand{RelayCommand::PublishEvent{signed_event(kTypingIndicatorKind, {})}});
  EXPECT_EQ(state.gated_observer_frames.size(), 1u);
  EXPECT_TRUE(state.gated_run_frames.empty());
  // Once the gate is set, recording a tagged run frame parks it, whereas the failed copy above was
  // dropped.
  state.set_rate_limit_gate(10);
  apply_command_to_state(state, RelayCommand{RelayCommand::PublishEvent{
                                    signed_event(kRunProgressFrameKind, {{"run", "r"}})}});
  EXPECT_EQ(state.gated_run_frames.size(), 1u);

  apply_command_to_state(state, RelayCommand{RelayCommand::Unsubscribe{channel_a()}});
  EXPECT_FALSE(state.subscriptions.contains(channel_a()));
  EXPECT_FALSE(state.channel_filters.contains(channel_a()));
  // Reconnect and Shutdown are applied only to show that they are accepted; nothing is checked
  // after them.
  apply_command_to_state(state, RelayCommand{RelayCommand::Reconnect{}});
  apply_command_to_state(state, RelayCommand{RelayCommand::Shutdown{}});
}

TEST(CommandIntent, TheMembershipResubscriptionSince) {
  struct Case {
    // An empty field leaves that state member unset; an empty expected value means no since at
    // all.
    std::optional<std::uint64_t> lost, seen, watermark, expected;
  };
  const Case cases[] = {
      {100, 150, 10, 100}, {200, 150, 10, 150}, {100, {}, 10, 100},
      {{}, 150, 10, 150},  {{}, {}, 10, 10},    {{}, {}, {}, {}},
  };
  // The cases show the rule. When both lost and seen are set, the smaller one wins (100 from
  // 100/150, 150 from 200/150). Otherwise whichever of the two is set wins, then the watermark 10.
  // With all three empty, the result is empty.
  for (const Case& c : cases) {
    BgState state;
    state.membership_lost_since = c.lost;
    state.membership_since = c.seen;
    state.startup_watermark = c.watermark;
    EXPECT_EQ(membership_resubscribe_since(state), c.expected);
  }
}

}  // namespace
}  // namespace tavrel::relay
