// The paced drain over a live connection to a recording relay, with the background state on a
// clock the test moves: one send per pass, the wake-up it asks for, the gate's effect, the
// penalty of a failed REQ, the episode log and the overflow summary.
#include "relay/paced_drain.hpp"

#include <gtest/gtest.h>

#include "core/kind.hpp"
#include "link_support.hpp"

namespace tavrel::relay {
namespace {

using namespace test;
using log::Level;

// Both clocks stand still until the test assigns to them: the monotonic one starts an hour past
// the Instant epoch, and the wall one at 1'700'000'000 s with a zero sub-second part.
struct TestClock {
  Instant mono = Instant{} + std::chrono::hours(1);
  std::chrono::system_clock::time_point wall =
      std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000);
  // The lambdas capture this, so BgState reads mono and wall afresh on every call and sees each
  // change the test makes. The TestClock has to outlive any RelayClock it hands out.
  RelayClock relay_clock() {
    return RelayClock{[this] { return mono; }, [this] { return wall; }};
  }
};

class PacedDrain : public LinkFixture {
 protected:
  // One pass; the frames it sent.
  std::vector<std::string> pass() {
    // Runs drain_parked_work to completion on the fixture's runtime. deadline is passed by
    // reference and holds the wake-up the pass asks for; the tests read it after each pass.
    run([&]() -> runtime::awaitable<void> {
      co_await drain_parked_work(*socket, state, context, deadline);
    });
    return frames_so_far();
  }
  // A REQ frame is ["REQ", subscription id, filter], so its id is element 1. For any other frame,
  // element 0 is returned, which is the frame type such as "EVENT".
  static std::string sub_of(const std::string& frame) {
    const auto json = frame_json(frame);
    return json[0] == "REQ" ? json[1].get<std::string>() : json[0].get<std::string>();
  }

  // Declared before state: members are built in declaration order, so the clock exists when state
  // takes its RelayClock, and it is destroyed after state.
  TestClock clock;
  BgState state{clock.relay_clock()};
  // Stays empty until a pass requests a wake-up. A run of passes that sends nothing and leaves
  // nothing waiting leaves it empty.
  std::optional<Instant> deadline;
};

TEST_F(PacedDrain, OnePassSendsOneItemAndAsksToBeWokenAfterThePacingInterval) {
  // Three kinds of work are parked at once. The passes below send them one per pass: membership
  // first, then observer control, then the parked observer frame.
  state.membership_resub_pending = true;
  state.membership_since = 700;
  state.membership_lost_since = 650;
  state.observer_control_resub_pending = true;
  const nostr::Event observer = signed_event(core::kind::kObserverFrame, {});
  state.park_gated_observer_frame(observer);

  auto sent = pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sub_of(sent[0]), kMembershipSubId);
  // The since comes from the lost time less 5 s, 650 − 5 = 645, not from membership_since 700.
  EXPECT_EQ(frame_json(sent[0])[2]["since"], 645);
  EXPECT_FALSE(state.membership_resub_pending);
  // The lost time stays until the request's stored events have ended.
  EXPECT_EQ(state.membership_lost_since, 650u);
  state.note_end_of_stored(kMembershipSubId);
  EXPECT_FALSE(state.membership_lost_since);
  // One item was sent, so the pass asks to be woken one pacing interval after the current
  // monotonic time.
  EXPECT_EQ(deadline, clock.mono + context.timings.pacing);

  sent = pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sub_of(sent[0]), kObserverControlSubId);

  sent = pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], event_frame(observer));
  // A sent observer frame is kept in flight until an acknowledgement removes it.
  EXPECT_EQ(state.observer_frames_in_flight.size(), 1u);

  // Nothing parked and no episode: a pass changes nothing, the wake-up included.
  clock.mono += std::chrono::seconds(1);
  // The clock moved, so a freshly requested wake-up would differ from the old one; equality shows
  // that the empty pass requested none.
  const auto before = deadline;
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(deadline, before);
}

TEST_F(PacedDrain, ParkedChannelsAreSentWhenDueAndRetriesWithoutATimeCondition) {
  // Channel A has a filter for kind 9 and lost events from 900. Channel B has a default filter and
  // only a retry, which has no time condition.
  state.channel_filters[channel_a()] = ChannelFilter{std::vector<std::uint16_t>{9}, false};
  state.channel_filters[channel_b()] = ChannelFilter{};
  state.channel_last_seen[channel_a()] = 1000;
  state.channel_lost_since[channel_a()] = 900;
  state.rate_limited_pending[channel_a()] = clock.mono + std::chrono::seconds(3);  // not yet due
  state.resubscribe_retry.insert(channel_b());

  // A is not due for another 3 s, so only B's retry goes out, and the retry set empties.
  auto sent = pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sub_of(sent[0]), channel_sub_id(channel_b()));
  EXPECT_TRUE(state.resubscribe_retry.empty());

  // The monotonic time now equals A's due time, and an entry counts as due at that instant.
  clock.mono += std::chrono::seconds(3);
  log::CaptureSink logs;
  sent = pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sub_of(sent[0]), channel_sub_id(channel_a()));
  EXPECT_EQ(frame_json(sent[0])[2]["since"], 895);  // from the time events were lost
  // As with membership, only the end of stored events for that subscription clears the lost time;
  // sending the REQ does not.
  EXPECT_TRUE(state.channel_lost_since.contains(channel_a()));
  state.note_end_of_stored(channel_sub_id(channel_a()));
  EXPECT_FALSE(state.channel_lost_since.contains(channel_a()));
  EXPECT_TRUE(state.rate_limited_pending.empty());
  EXPECT_TRUE(
      logs.contains(Level::kDebug, kRelayLogTarget, "draining 1 rate_limited_pending channel(s)"));
}

TEST_F(PacedDrain, WhileTheGateIsArmedNothingIsSentAndTheWakeUpIsTheGate) {
  // Hint 10 at factor 0.8 arms the gate for 8 s. While it is armed, due pending entries and
  // retries are all moved to the gate instant, membership stays pending, and the pass asks to wake
  // at the gate.
  const Instant gate = state.set_rate_limit_gate(10);
  state.channel_filters[channel_a()] = ChannelFilter{};
  state.channel_filters[channel_b()] = ChannelFilter{};
  state.rate_limited_pending[channel_a()] = clock.mono;  // due
  state.resubscribe_retry.insert(channel_b());
  state.membership_resub_pending = true;
  state.keep_run_frame_while_gated(signed_event(kRunProgressFrameKind, {{"run", "r1"}}), false);

  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(state.rate_limited_pending.at(channel_a()), gate);
  // B had only a retry. It moves into rate_limited_pending with the gate as its due time.
  EXPECT_EQ(state.rate_limited_pending.at(channel_b()), gate);
  EXPECT_TRUE(state.resubscribe_retry.empty());
  EXPECT_TRUE(state.membership_resub_pending);
  EXPECT_EQ(deadline, gate);
}

TEST_F(PacedDrain, AFailedChannelReqComesBackAfterThePenaltyAndAChannelWithoutFilterIsDropped) {
  // The socket is closed before the passes, so A's REQ fails. B has no filter and is dropped from
  // both rate_limited_pending and resubscribe_retry.
  state.channel_filters[channel_a()] = ChannelFilter{};
  state.rate_limited_pending[channel_a()] = clock.mono;
  state.rate_limited_pending[channel_b()] = clock.mono;  // no filter
  state.resubscribe_retry.insert(channel_b());
  socket->close_now();
  log::CaptureSink logs;
  // The clock never moves. After the first pass A waits until mono plus drain_penalty, so the
  // later passes neither retry it nor warn again.
  for (int i = 0; i < 3; ++i) {
    run([&]() -> runtime::awaitable<void> {
      co_await drain_parked_work(*socket, state, context, deadline);
    });
  }
  EXPECT_EQ(state.rate_limited_pending.at(channel_a()), clock.mono + context.timings.drain_penalty);
  EXPECT_FALSE(state.rate_limited_pending.contains(channel_b()));
  EXPECT_FALSE(state.resubscribe_retry.contains(channel_b()));
  const auto warnings = relay_logs(logs, Level::kWarn);
  EXPECT_EQ(count_prefixed(warnings, "drain_rate_limited_pending: REQ failed for channel " +
                                         channel_a().to_string() + " — re-queued with +5s penalty"),
            1u);  // not retried before the penalty has passed
  EXPECT_EQ(count_prefixed(warnings, "missing filter for channel " + channel_b().to_string() +
                                         " in rate_limited_pending — dropping"),
            1u);
  EXPECT_EQ(count_prefixed(warnings, "missing filter for channel " + channel_b().to_string() +
                                         " in resubscribe_retry — dropping"),
            1u);
  EXPECT_FALSE(deadline);  // nothing was sent and no frame or episode waits
}

TEST_F(PacedDrain, TheEpisodeIsLoggedOnlyOnceNoRunFrameIsParked) {
  // Hint 2 at factor 0.8 gives 1.6 s, so after 3 s the gate has expired while frames for two runs
  // are still parked.
  state.set_rate_limit_gate(2);
  state.keep_run_frame_while_gated(signed_event(kRunProgressFrameKind, {{"run", "r1"}}), false);
  state.keep_run_frame_while_gated(signed_event(kRunProgressFrameKind, {{"run", "r2"}}), false);
  clock.mono += std::chrono::seconds(3);  // the gate has opened
  log::CaptureSink logs;

  // The pass sends one run frame. The episode stays open while a parked frame remains, so nothing
  // is logged yet.
  EXPECT_EQ(pass().size(), 1u);
  EXPECT_TRUE(state.gate_episode);
  EXPECT_TRUE(logs.find(Level::kInfo, kRelayLogTarget, "relay rate-limit gate cleared").empty());

  // The second pass empties the parked run frames, closes the episode and logs its statistics
  // once, counting both frames as sent late. Both frames are then tracked in flight.
  EXPECT_EQ(pass().size(), 1u);
  EXPECT_FALSE(state.gate_episode);
  const auto cleared = logs.find(Level::kInfo, kRelayLogTarget, "relay rate-limit gate cleared");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].field("run_frames_sent_late")->value, "2");
  EXPECT_EQ(state.run_frames_in_flight.size(), 2u);
}

TEST_F(PacedDrain, ObserverFramesLostToOverflowAreSummedUpOnceTheQueueEmpties) {
  // Three frames already lost to overflow are reported only once the parked queue is empty. After
  // the first pass one frame is still parked, so no summary appears.
  state.park_gated_observer_frame(signed_event(core::kind::kObserverFrame, {}));
  state.park_gated_observer_frame(signed_event(core::kind::kObserverFrame, {}));
  state.observer_frames_dropped = 3;
  log::CaptureSink logs;
  EXPECT_EQ(pass().size(), 1u);
  EXPECT_EQ(deadline, clock.mono + context.timings.pacing);
  EXPECT_TRUE(
      logs.find(Level::kWarn, kRelayLogTarget, "observer frames lost to gated-queue overflow")
          .empty());
  EXPECT_EQ(pass().size(), 1u);
  const auto summed =
      logs.find(Level::kWarn, kRelayLogTarget, "observer frames lost to gated-queue overflow");
  ASSERT_EQ(summed.size(), 1u);
  EXPECT_EQ(summed[0].field("observer_frames_dropped")->value, "3");
  // Logging the summary resets the counter, so a later summary counts only new losses.
  EXPECT_EQ(state.observer_frames_dropped, 0u);
}

}  // namespace
}  // namespace tavrel::relay
