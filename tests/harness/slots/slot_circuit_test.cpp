// The slot crash circuit breaker on injected clocks: back-off windows, opening, the half-open
// probe, the refill pass and the drain of respawn results.
#include "harness/slots/slot_circuit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using Kind = CrashDecision::Kind;

// A fixed monotonic start 1000 s past the clock's epoch; every crash time below is kT0 plus an
// offset, so the 60 s window and the 300 s open period can be checked to the exact instant.
const SlotCircuit::Instant kT0 = SlotCircuit::Instant(1000s);
// A wall time with the given sub-second nanoseconds.
SlotCircuit::WallTime wall(std::int64_t nanos) {
  // The whole seconds are fixed and only the sub-second part varies; that fraction is what
  // respawn_backoff uses for jitter. Before the epoch, the jitter cases expect the lowest factor.
  return SlotCircuit::WallTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(nanos)));
}

// One crash in a sequence: its offset from kT0, the expected decision kind, and for a back-off the
// range the delay must fall in. The range is left at zero for kinds that carry no delay.
struct Crash {
  std::chrono::milliseconds at;  // after kT0
  Kind kind;
  std::chrono::nanoseconds min_delay{};
  std::chrono::nanoseconds max_delay{};  // exclusive
};

// A named sequence of crashes, fed in order to one fresh circuit.
struct Case {
  const char* name;
  std::vector<Crash> crashes;
};

// Crashes less than 60 s old add up. The first back-off lands in [800 ms, 1200 ms), the second in
// [1600 ms, 2400 ms), and a third within the window opens the circuit. In the 61 s case, the crash
// at 0 has aged out, so the crashes at 30 s and 61 s give the second-level delay again. In the 60
// s case, the crash at 0 has already expired, so the count starts over at one.
TEST(SlotCircuit, CrashSequences) {
  const Case cases[] = {
      {"three within a minute open it",
       {{0ms, Kind::kBackoff, 800ms, 1200ms},
        {10s, Kind::kBackoff, 1600ms, 2400ms},
        {20s, Kind::kOpen}}},
      {"a crash 61 s old is forgotten",
       {{0ms, Kind::kBackoff, 800ms, 1200ms},
        {30s, Kind::kBackoff, 1600ms, 2400ms},
        {61s, Kind::kBackoff, 1600ms, 2400ms}}},
      {"exactly 60 s counts as expired",
       {{0ms, Kind::kBackoff, 800ms, 1200ms}, {60s, Kind::kBackoff, 800ms, 1200ms}}},
      {"open refuses and keeps its end; the end probes; one more crash reopens",
       {{0ms, Kind::kBackoff, 800ms, 1200ms},
        {1s, Kind::kBackoff, 1600ms, 2400ms},
        {2s, Kind::kOpen},
        {100s, Kind::kOpen},
        {302s, Kind::kProbe},
        {312s, Kind::kOpen}}},
      {"after a probe a crash 70 s later backs off again",
       {{0ms, Kind::kBackoff, 800ms, 1200ms},
        {1s, Kind::kBackoff, 1600ms, 2400ms},
        {2s, Kind::kOpen},
        {302s, Kind::kProbe},
        {372s, Kind::kBackoff, 800ms, 1200ms}}},
  };
  // A new SlotCircuit per case, so no crash history leaks from one sequence to the next.
  for (const auto& c : cases) {
    SlotCircuit circuit;
    for (const auto& crash : c.crashes) {
      // One wall time for every crash, so delays differ only by crash count. The ranges span the
      // jitter spread around each level.
      const auto decision = circuit.record_crash(kT0 + crash.at, wall(123'456'789));
      EXPECT_EQ(decision.kind, crash.kind) << c.name << " at " << crash.at.count();
      if (crash.kind == Kind::kBackoff) {
        EXPECT_GE(decision.delay, crash.min_delay) << c.name;
        EXPECT_LT(decision.delay, crash.max_delay) << c.name;
      } else {
        // Open and probe decisions carry no delay at all.
        EXPECT_EQ(decision.delay, 0ns) << c.name;
      }
    }
  }
}

// Opening at 2 s sets the end to 302 s. A crash while open changes nothing. A crash at exactly the
// end is the half-open probe: it clears open_until and leaves two records at the probe instant.
// That is why one more crash within a minute reopens the circuit in the other tests.
TEST(SlotCircuit, OpenPeriodAndProbeRecords) {
  SlotCircuit circuit;
  circuit.record_crash(kT0, wall(0));
  circuit.record_crash(kT0 + 1s, wall(0));
  EXPECT_EQ(circuit.record_crash(kT0 + 2s, wall(0)).kind, Kind::kOpen);
  ASSERT_TRUE(circuit.open_until());
  EXPECT_EQ(*circuit.open_until(), kT0 + 2s + 300s);
  EXPECT_EQ(circuit.record_crash(kT0 + 3s, wall(0)).kind, Kind::kOpen);
  EXPECT_EQ(*circuit.open_until(), kT0 + 302s) << "a crash while open does not extend it";
  EXPECT_EQ(circuit.record_crash(kT0 + 302s, wall(0)).kind, Kind::kProbe);
  EXPECT_FALSE(circuit.open_until());
  EXPECT_EQ(circuit.recent_crashes(), (std::deque<SlotCircuit::Instant>{kT0 + 302s, kT0 + 302s}));
}

TEST(SlotCircuit, BackoffJitterFromTheWallClock) {
  struct JitterCase {
    std::size_t crashes;
    SlotCircuit::WallTime wall;
    std::chrono::nanoseconds delay;
  };
  const SlotCircuit::WallTime before_epoch = SlotCircuit::WallTime(-5s);
  // The expected values fit this rule: a base of 1 s doubled for each crash after the first,
  // capped at 30 s, then scaled by 0.8 plus 0.4 times the second's fraction. For example, 2
  // crashes at fraction 0.25 give 2 s × 0.9 = 1800 ms, and 9 crashes give the 30 s cap × 0.8 = 24
  // s.
  const JitterCase cases[] = {
      {1, wall(0), 800ms},
      {1, wall(500'000'000), 1000ms},
      {2, wall(250'000'000), 1800ms},
      {1, before_epoch, 800ms},
      {2, before_epoch, 1600ms},
      {5, wall(0), 12800ms},
      {9, wall(0), 24s},  // 30 s cap times 0.8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(respawn_backoff(c.crashes, c.wall), c.delay) << c.crashes;
  }
  // 1.1 s in whole milliseconds, as the back-off log shows it.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(
                respawn_backoff(1, wall(750'000'000)))
                .count(),
            1100);
}

// begin_refill succeeds only when the circuit is not open and no replacement is pending. A failed
// drain clears the pending flag and opens the circuit for 300 s from the drain time, so 2 s
// becomes 302 s. At 302 s the refill goes half-open just as a probe crash does, leaving two crash
// records. A successful drain then closes without opening.
TEST(SlotCircuit, RefillAndDrain) {
  SlotCircuit circuit;
  EXPECT_TRUE(circuit.begin_refill(kT0)) << "a closed circuit refills at once";
  EXPECT_TRUE(circuit.respawn_pending());
  EXPECT_FALSE(circuit.begin_refill(kT0 + 1s)) << "one replacement at a time";
  circuit.respawn_drained(/*succeeded=*/false, kT0 + 2s);
  EXPECT_FALSE(circuit.respawn_pending());
  ASSERT_TRUE(circuit.open_until());
  EXPECT_EQ(*circuit.open_until(), kT0 + 302s) << "a failed replacement reopens for 300 s";
  // One second before the end of the open period the refill is still refused.
  EXPECT_FALSE(circuit.begin_refill(kT0 + 301s));
  EXPECT_TRUE(circuit.begin_refill(kT0 + 302s)) << "after the period: half-open refill";
  EXPECT_FALSE(circuit.open_until());
  EXPECT_EQ(circuit.recent_crashes().size(), 2u);
  circuit.respawn_drained(/*succeeded=*/true, kT0 + 303s);
  EXPECT_FALSE(circuit.respawn_pending());
  EXPECT_FALSE(circuit.open_until());
  // Two crashes on record after the half-open move: one more within the minute opens it.
  EXPECT_EQ(circuit.record_crash(kT0 + 310s, wall(0)).kind, Kind::kOpen);
}

}  // namespace
}  // namespace tavrel
