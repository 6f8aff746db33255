// The rate-limit gate (arming, extending, expiry at the exact instant, episode statistics) and
// the held observer and run-progress frames (bounds with their warnings, replacement per run,
// acknowledgement, requeue order).
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/kind.hpp"
#include "relay/bg_state.hpp"
#include "relay/relay_error.hpp"

namespace tavrel::relay {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Clocks under the test's control. The wall clock's sub-second part picks the jitter factor:
// 0 gives exactly 0.8.
struct RateTestClock {
  // Starts one hour past the Instant epoch. The wall time has a zero sub-second part, so the
  // factor is 0.8 unless a case adds nanoseconds.
  Instant mono = Instant{} + std::chrono::hours(1);
  std::chrono::system_clock::time_point wall =
      std::chrono::system_clock::time_point{} + seconds(1'700'000'000);

  // The lambdas hold this, so BgState sees every later change to mono or wall.
  RelayClock relay_clock() {
    return RelayClock{[this] { return mono; }, [this] { return wall; }};
  }
  // Only mono moves here, so the jitter factor set through wall stays fixed for the whole test.
  void advance(nanoseconds d) { mono += d; }
};

// Signs a frame of the given kind with one key that is made once per process. created_at is fixed,
// so the counter in the content is what gives each call its own id; the queue and acknowledgement
// tests compare those ids.
nostr::Event frame(std::uint16_t kind, std::optional<std::string> run = std::nullopt) {
  static const nostr::Keys keys = nostr::Keys::generate();
  static std::uint64_t counter = 0;
  // Every frame carries the same h tag. A run tag is added only when a run is given, and a
  // run-progress frame without one is handed back rather than parked.
  std::vector<nostr::Tag> tags{{"h", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"}};
  if (run) tags.push_back({"run", *run});
  nostr::EventTemplate t{kind, "frame " + std::to_string(++counter), std::move(tags),
                         1'700'000'000};
  return nostr::sign_event(std::move(t), keys).value();
}
nostr::Event observer_frame() { return frame(core::kind::kObserverFrame); }
nostr::Event run_frame(std::string run) { return frame(kRunProgressFrameKind, std::move(run)); }

class RateGate : public ::testing::Test {
 protected:
  RateTestClock clock;
  BgState state{clock.relay_clock()};
};

// Hints 0 and 1 fall back to 5 s, and 5 × 0.8 = 4 s. Hint 2 gives 2 × 0.8 = 1.6 s, and hint 30
// gives 30 × 0.8 = 24 s.
TEST_F(RateGate, HintBelowTwoWaitsFiveSecondsAndLargerHintsAreTaken) {
  // Each case holds the hint, the nanoseconds added to the wall clock's zero sub-second part, and
  // the expected gate length measured from the monotonic now.
  struct Case {
    std::uint64_t hint;
    nanoseconds sub_second;
    nanoseconds expected;
  };
  // The factor is 0.8 + sub-second nanoseconds / 4294967295 * 0.4.
  const Case cases[] = {
      {0, nanoseconds(0), milliseconds(4000)},
      {1, nanoseconds(0), milliseconds(4000)},
      {2, nanoseconds(0), milliseconds(1600)},
      {30, nanoseconds(0), milliseconds(24000)},
      // 5 s × (0.8 + 999999999 / 4294967295 × 0.4) = 4.465661287... s
      {0, nanoseconds(999'999'999), nanoseconds(4'465'661'287)},
  };
  // Each case gets a fresh clock and state. The gate only ever moves later, so a shared state
  // would keep the longest earlier gate.
  for (const Case& c : cases) {
    RateTestClock local;
    local.wall += c.sub_second;
    BgState s(local.relay_clock());
    const Instant gate = s.set_rate_limit_gate(c.hint);
    EXPECT_EQ(gate - local.mono, c.expected) << "hint " << c.hint;
    // The returned instant is also stored as rate_limited_until.
    EXPECT_EQ(s.rate_limited_until, gate);
  }
}

TEST_F(RateGate, AHugeHintGatesForCenturiesWithoutOverflowing) {
  // The largest hint must give a gate more than a century away, not an instant wrapped round to an
  // earlier time, and check_rate_gate still reports it as armed.
  const Instant gate = state.set_rate_limit_gate(std::numeric_limits<std::uint64_t>::max());
  EXPECT_GT(gate - clock.mono, std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(state.check_rate_gate(), gate);
}

TEST_F(RateGate, OnlyEverMovesLater) {
  // From t0, hint 30 arms the gate until t0+24 s. At t0+1 s, hint 5 would end at t0+5 s, which is
  // earlier, so the gate stays. At t0+11 s, hint 30 ends at t0+35 s, which is later, so it
  // replaces the gate.
  const Instant first = state.set_rate_limit_gate(30);  // now + 24 s
  clock.advance(seconds(1));
  EXPECT_EQ(state.set_rate_limit_gate(5), first);  // candidate now + 4 s lies before
  clock.advance(seconds(10));
  const Instant later = state.set_rate_limit_gate(30);  // candidate now + 24 s lies after
  EXPECT_EQ(later, clock.mono + seconds(24));
  EXPECT_EQ(state.check_rate_gate(), later);
}

TEST_F(RateGate, ExpiresAtTheExactInstantAndAccountsTheArmedSpan) {
  const Instant armed_at = clock.mono;
  // Hint 10 gates for 8 s. The armed span is added to the episode only when the gate is found
  // expired, so it still reads zero one nanosecond before.
  const Instant gate = state.set_rate_limit_gate(10);  // 8 s
  ASSERT_TRUE(state.gate_episode);
  EXPECT_EQ(state.gate_episode->armed_since, armed_at);

  clock.mono = gate - nanoseconds(1);
  EXPECT_EQ(state.check_rate_gate(), gate);
  EXPECT_EQ(state.gate_episode->armed, nanoseconds(0));

  // Expiry is inclusive. At the gate instant, check_rate_gate reports the gate open and clears
  // rate_limited_until, while the episode stays open with its 8 s span.
  clock.mono = gate;
  EXPECT_EQ(state.check_rate_gate(), std::nullopt);
  EXPECT_FALSE(state.rate_limited_until);
  ASSERT_TRUE(state.gate_episode);  // the paced drain closes it, not the expiry
  EXPECT_FALSE(state.gate_episode->armed_since);
  EXPECT_EQ(state.gate_episode->armed, seconds(8));

  // Checked late: the span ends at the gate instant, not at the check.
  clock.advance(seconds(20));
  // Re-arming with hint 0 (4 s) continues the same episode. The check 100 s later adds only the 4
  // s up to the gate instant: 8 + 4 = 12 s.
  const Instant rearmed_at = clock.mono;
  const Instant second = state.set_rate_limit_gate(0);  // 4 s; same episode, armed again
  EXPECT_EQ(state.gate_episode->armed_since, rearmed_at);
  clock.advance(seconds(100));
  EXPECT_EQ(state.check_rate_gate(), std::nullopt);
  EXPECT_EQ(second - rearmed_at, seconds(4));
  EXPECT_EQ(state.gate_episode->armed, seconds(12));
}

// Arming again while armed keeps armed_since, so the span is measured from the first arming.
TEST_F(RateGate, ArmingAnArmedEpisodeKeepsItsStart) {
  const Instant start = clock.mono;
  state.set_rate_limit_gate(30);
  clock.advance(seconds(3));
  state.set_rate_limit_gate(30);
  EXPECT_EQ(state.gate_episode->armed_since, start);
}

// GateEpisode::log writes a single info record with its fields in this fixed order. The 12 500 ms
// armed span is written in seconds, as 12.5.
TEST(GateEpisode, LogsItsStatisticsInOrder) {
  log::CaptureSink capture;
  GateEpisode episode;
  episode.armed = milliseconds(12500);
  episode.run_frames_sent_late = 1;
  episode.run_frames_replaced = 2;
  episode.run_frames_over_cap = 3;
  episode.typing_not_sent = 4;
  episode.other_not_sent = 5;
  episode.log();
  const auto records =
      capture.find(log::Level::kInfo, kRelayLogTarget, "relay rate-limit gate cleared");
  ASSERT_EQ(records.size(), 1u);
  std::vector<std::string> names;
  for (const log::Field& f : records[0].fields) names.push_back(f.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"armed_secs", "run_frames_sent_late", "run_frames_replaced",
                                      "run_frames_over_cap", "typing_not_sent", "other_not_sent"}));
  EXPECT_DOUBLE_EQ(std::stod(records[0].field("armed_secs")->value), 12.5);
  EXPECT_EQ(records[0].field("other_not_sent")->value, "5");
}

// ---- Observer frames ----

std::vector<std::string> ids(const std::deque<nostr::Event>& frames) {
  // Hex ids in queue order, front first.
  std::vector<std::string> out;
  for (const nostr::Event& f : frames) out.push_back(f.id.to_hex());
  return out;
}

// Both observer queues hold 256 frames. The member pointers let one loop check the parking queue
// and the acknowledgement window, each with its own warning, on a fresh state and capture.
TEST_F(RateGate, ObserverQueuesDropTheOldestBeyondTheirBoundWithAWarning) {
  struct Bound {
    void (BgState::*push)(nostr::Event);
    std::deque<nostr::Event> BgState::*queue;
    const char* warning;
  };
  const Bound bounds[] = {
      {&BgState::park_gated_observer_frame, &BgState::gated_observer_frames,
       "gated observer queue full — dropped oldest frame"},
      {&BgState::track_observer_in_flight, &BgState::observer_frames_in_flight,
       "observer acknowledgment window full — dropped oldest frame"},
  };
  for (const Bound& b : bounds) {
    RateTestClock local;
    BgState s(local.relay_clock());
    log::CaptureSink capture;
    std::vector<nostr::Event> frames;
    for (int i = 0; i < 258; ++i) frames.push_back(observer_frame());
    // Exactly 256 frames fit without a warning.
    for (int i = 0; i < 256; ++i) (s.*b.push)(frames[i]);
    EXPECT_TRUE(capture.find(log::Level::kWarn, kRelayLogTarget, b.warning).empty());

    (s.*b.push)(frames[256]);
    (s.*b.push)(frames[257]);
    // Two more pushes remove frames 0 and 1, the oldest. Each drop raises the shared
    // observer_frames_dropped counter and logs a warning with the running total, first 1 and then
    // 2.
    const auto& queue = s.*b.queue;
    ASSERT_EQ(queue.size(), 256u);
    EXPECT_EQ(queue.front().id, frames[2].id);
    EXPECT_EQ(queue.back().id, frames[257].id);
    EXPECT_EQ(s.observer_frames_dropped, 2u);
    const auto warnings = capture.find(log::Level::kWarn, kRelayLogTarget, b.warning);
    ASSERT_EQ(warnings.size(), 2u) << b.warning;
    EXPECT_EQ(warnings[0].field("dropped_total")->value, "1");
    EXPECT_EQ(warnings[1].field("dropped_total")->value, "2");
  }
}

TEST_F(RateGate, AcknowledgementRemovesTheFirstMatchingFrameByLowerCaseId) {
  // The window holds a twice. Acknowledgement matches against the lower-case hex id, so the
  // upper-case text and the unknown id change nothing.
  const nostr::Event a = observer_frame();
  const nostr::Event b = observer_frame();
  state.track_observer_in_flight(a);
  state.track_observer_in_flight(b);
  state.track_observer_in_flight(a);

  std::string upper = a.id.to_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  state.acknowledge_observer_frame(upper);
  state.acknowledge_observer_frame("unknown");
  EXPECT_EQ(state.observer_frames_in_flight.size(), 3u);

  // A matching acknowledgement removes only the first a, leaving b and then the second a.
  state.acknowledge_observer_frame(a.id.to_hex());
  EXPECT_EQ(ids(state.observer_frames_in_flight),
            (std::vector<std::string>{b.id.to_hex(), a.id.to_hex()}));
}

TEST_F(RateGate, RequeuePutsInFlightFramesAheadOfParkedOnesAndTrimsSilently) {
  // Requeueing moves the in-flight frames, in their order, in front of the parked ones and empties
  // the window.
  std::vector<nostr::Event> in_flight{observer_frame(), observer_frame()};
  std::vector<nostr::Event> parked{observer_frame(), observer_frame(), observer_frame()};
  for (const auto& f : in_flight) state.track_observer_in_flight(f);
  for (const auto& f : parked) state.park_gated_observer_frame(f);
  state.requeue_observer_in_flight();
  EXPECT_TRUE(state.observer_frames_in_flight.empty());
  EXPECT_EQ(ids(state.gated_observer_frames),
            (std::vector<std::string>{in_flight[0].id.to_hex(), in_flight[1].id.to_hex(),
                                      parked[0].id.to_hex(), parked[1].id.to_hex(),
                                      parked[2].id.to_hex()}));

  // Over the bound the oldest (the requeued ones first) are dropped and counted, not logged.
  RateTestClock local;
  // 3 frames in flight plus 256 parked make 259. Trimming to 256 removes from the front, so the
  // three requeued frames go; they are counted as dropped, and nothing is logged.
  BgState full(local.relay_clock());
  std::vector<nostr::Event> sent{observer_frame(), observer_frame(), observer_frame()};
  for (const auto& f : sent) full.track_observer_in_flight(f);
  nostr::Event last_parked = observer_frame();
  for (int i = 0; i < 255; ++i) full.park_gated_observer_frame(observer_frame());
  full.park_gated_observer_frame(last_parked);
  log::CaptureSink capture;
  full.requeue_observer_in_flight();
  EXPECT_EQ(full.gated_observer_frames.size(), 256u);
  EXPECT_EQ(full.observer_frames_dropped, 3u);
  EXPECT_EQ(full.gated_observer_frames.back().id, last_parked.id);
  EXPECT_TRUE(capture.records().empty());
}

// ---- Run-progress frames ----

std::vector<std::string> parked_runs(const BgState& s) {
  // Run ids in the order of gated_run_frames, which holds run/frame pairs.
  std::vector<std::string> out;
  for (const auto& [run, f] : s.gated_run_frames) out.push_back(run);
  return out;
}

TEST_F(RateGate, WhileGatedEachRunKeepsOnlyItsNewestFrameInPlace) {
  // With the gate armed, each run frame is parked and false is returned. a2 and a3 replace A's
  // frame where it stands, so A stays before B and two replacements are counted.
  state.set_rate_limit_gate(30);
  const nostr::Event a1 = run_frame("A"), a2 = run_frame("A"), a3 = run_frame("A");
  const nostr::Event b1 = run_frame("B");
  for (const nostr::Event& f : {a1, b1, a2, a3}) {
    EXPECT_FALSE(state.keep_run_frame_while_gated(f, false));
  }
  EXPECT_EQ(parked_runs(state), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(state.gated_run_frames.front().second.id, a3.id);
  EXPECT_EQ(state.gate_episode->run_frames_replaced, 2u);
}

TEST_F(RateGate, AThirtyThirdRunPushesOutTheOldest) {
  // Parking holds 32 runs. The 33rd pushes out the oldest, run-0, and is counted as over the cap.
  state.set_rate_limit_gate(30);
  for (int i = 0; i < 33; ++i) {
    state.keep_run_frame_while_gated(run_frame("run-" + std::to_string(i)), false);
  }
  ASSERT_EQ(state.gated_run_frames.size(), 32u);
  EXPECT_EQ(state.gated_run_frames.front().first, "run-1");
  EXPECT_EQ(state.gated_run_frames.back().first, "run-32");
  EXPECT_EQ(state.gate_episode->run_frames_over_cap, 1u);
}

TEST_F(RateGate, WhichFramesAreHandedBack) {
  // Gate open and nothing parked: handed back to be sent.
  EXPECT_TRUE(state.keep_run_frame_while_gated(run_frame("A"), false));
  // Force (observer frames are parked): parked even with the gate open; counters stay still
  // without an episode.
  EXPECT_FALSE(state.keep_run_frame_while_gated(run_frame("A"), true));
  EXPECT_FALSE(state.keep_run_frame_while_gated(run_frame("A"), false));  // run frames parked
  EXPECT_EQ(state.gated_run_frames.size(), 1u);
  EXPECT_FALSE(state.gate_episode);

  // Once the gate is armed, only run-progress frames with a run tag are parked. A typing frame, an
  // observer frame even with force, and a run-progress frame without a run are all handed back,
  // leaving the single parked run.
  state.set_rate_limit_gate(30);
  // Other kinds and run-progress frames without a run id are handed back while gated.
  EXPECT_TRUE(state.keep_run_frame_while_gated(frame(kTypingIndicatorKind), false));
  EXPECT_TRUE(state.keep_run_frame_while_gated(observer_frame(), true));
  EXPECT_TRUE(state.keep_run_frame_while_gated(frame(kRunProgressFrameKind), false));
  EXPECT_EQ(state.gated_run_frames.size(), 1u);
}

TEST_F(RateGate, TrackRunInFlightKeepsOnePerRunAndDropsStaleAndExcessEntries) {
  // Tracking a run that is already in flight replaces its entry at the back with the new frame and
  // sent_at. B, at 5 s old, is kept.
  state.track_run_in_flight("A", run_frame("A"));
  clock.advance(seconds(5));
  state.track_run_in_flight("B", run_frame("B"));
  clock.advance(seconds(5));
  const nostr::Event newest_a = run_frame("A");
  state.track_run_in_flight("A", newest_a);  // replaces A's entry; B is exactly 5 s old
  ASSERT_EQ(state.run_frames_in_flight.size(), 2u);
  EXPECT_EQ(state.run_frames_in_flight[0].run, "B");
  EXPECT_EQ(state.run_frames_in_flight[1].frame.id, newest_a.id);
  EXPECT_EQ(state.run_frames_in_flight[1].sent_at, clock.mono);

  // B is now 10 s plus 1 ns old, so it is removed when C is tracked, leaving A and C.
  clock.advance(seconds(5) + nanoseconds(1));  // B is now more than 10 s old
  state.track_run_in_flight("C", run_frame("C"));
  ASSERT_EQ(state.run_frames_in_flight.size(), 2u);
  EXPECT_EQ(state.run_frames_in_flight[0].run, "A");

  // A and C plus 40 new runs make 42 entries. The limit of 32 removes the ten oldest (A, C and r0
  // to r7), so r8 comes first.
  for (int i = 0; i < 40; ++i) state.track_run_in_flight("r" + std::to_string(i), run_frame("r"));
  ASSERT_EQ(state.run_frames_in_flight.size(), 32u);
  EXPECT_EQ(state.run_frames_in_flight.front().run, "r8");
}

TEST_F(RateGate, RequeueRunInFlightPutsYoungFramesAheadInSendingOrder) {
  // Ages at the requeue: X 12 s, A 8 s, P 6 s, B 3 s.
  state.track_run_in_flight("X", run_frame("X"));  // will be 12 s old
  clock.advance(seconds(4));
  const nostr::Event a = run_frame("A");
  state.track_run_in_flight("A", a);  // 8 s old
  clock.advance(seconds(2));
  state.track_run_in_flight("P", run_frame("P"));  // 6 s old, but P has a newer parked frame
  clock.advance(seconds(3));
  const nostr::Event b = run_frame("B");
  state.track_run_in_flight("B", b);  // 3 s old
  clock.advance(seconds(3));

  state.set_rate_limit_gate(30);
  state.keep_run_frame_while_gated(run_frame("P"), false);
  state.keep_run_frame_while_gated(run_frame("Z"), false);
  // Requeue drops X as older than 10 s, and drops P's in-flight frame because P has a newer parked
  // one. It then puts A and B, in the order they were sent, ahead of the parked P and Z.
  state.requeue_run_in_flight();
  EXPECT_TRUE(state.run_frames_in_flight.empty());
  EXPECT_EQ(parked_runs(state), (std::vector<std::string>{"A", "B", "P", "Z"}));
  EXPECT_EQ(state.gated_run_frames[0].second.id, a.id);
  EXPECT_EQ(state.gated_run_frames[1].second.id, b.id);
}

TEST_F(RateGate, RequeueRunInFlightKeepsExactlyTenSecondsAndRespectsTheBound) {
  // An entry exactly 10 s old is still requeued.
  state.track_run_in_flight("E", run_frame("E"));
  clock.advance(seconds(10));
  state.requeue_run_in_flight();
  EXPECT_EQ(parked_runs(state), (std::vector<std::string>{"E"}));

  RateTestClock local;
  BgState full(local.relay_clock());
  // With 32 runs already parked, the young in-flight frame is not added. The parked runs keep
  // their order from r0, and nothing is counted over the cap.
  full.track_run_in_flight("young", run_frame("young"));
  full.set_rate_limit_gate(30);
  for (int i = 0; i < 32; ++i) {
    full.keep_run_frame_while_gated(run_frame("r" + std::to_string(i)), false);
  }
  full.requeue_run_in_flight();
  EXPECT_EQ(full.gated_run_frames.size(), 32u);
  EXPECT_EQ(full.gated_run_frames.front().first, "r0");
  EXPECT_EQ(full.gate_episode->run_frames_over_cap, 0u);
}

}  // namespace
}  // namespace tavrel::relay
