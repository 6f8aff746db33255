// The lazy pool's wake lifecycle on an injected clock: the retry delays, the guard against
// stale results, and the observer record of each change.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pool_lifecycle/pool_lifecycle.hpp"

namespace tavrel::pool_lifecycle {
namespace {

using namespace std::chrono_literals;
using Lifecycle = PoolLifecycle<std::string>;

// Attempts 0 and 1 both wait 5s, each later attempt doubles the wait (2 gives 10s, 6 gives 160s),
// and from attempt 7 on the wait stays at the 300s cap, even for UINT32_MAX.
TEST(PoolLifecycle, RetryDelays) {
  const std::pair<std::uint32_t, std::chrono::seconds> cases[] = {
      {0, 5s},   {1, 5s},   {2, 10s},  {3, 20s},         {4, 40s},
      {5, 80s},  {6, 160s}, {7, 300s}, {64, 300s}, {UINT32_MAX, 300s},
  };
  for (const auto& [attempt, delay] : cases) EXPECT_EQ(wake_retry_delay(attempt), delay) << attempt;
}

TEST(PoolLifecycle, WakeFailRetryAndReady) {
  const auto t0 = runtime::Clock::time_point{} + 1000s;
  Lifecycle lifecycle;
  // The first wake gets attempt 1; while it is Waking, a second begin_wake returns nullopt.
  EXPECT_EQ(lifecycle.begin_wake(t0), 1u);
  EXPECT_EQ(lifecycle.begin_wake(t0), std::nullopt) << "one wake at a time";

  ASSERT_TRUE(lifecycle.complete_wake(1, unexpected(std::string("spawn failed")), t0));
  // A failure of attempt 1 waits wake_retry_delay(1) = 5s, counted from the completion time t0.
  EXPECT_EQ(lifecycle.retry_at(), t0 + 5s);
  // One millisecond before retry_at, the wake is still refused.
  EXPECT_EQ(lifecycle.begin_wake(t0 + 4999ms), std::nullopt);
  EXPECT_EQ(lifecycle.begin_wake(t0 + 5s), 2u);
  ASSERT_TRUE(lifecycle.complete_wake(2, unexpected(std::string("again")), t0 + 6s));
  // The wait runs from the failure time, not from the begin time: t0 + 6s plus wake_retry_delay(2)
  // = 10s gives t0 + 16s.
  EXPECT_EQ(lifecycle.retry_at(), t0 + 16s);
  // Failed keeps only the latest error.
  EXPECT_EQ(std::get<Failed>(lifecycle.state()).error, "again");

  EXPECT_EQ(lifecycle.begin_wake(t0 + 16s), 3u);
  ASSERT_TRUE(lifecycle.complete_wake(3, std::string("pool"), t0 + 17s));
  // While a ready pool is not yet taken, no new wake can begin.
  EXPECT_EQ(lifecycle.begin_wake(t0 + 17s), std::nullopt) << "ready: no new wake";
  // take_ready hands the pool out once and returns the state to Listening, so the next call gets
  // nullopt.
  EXPECT_EQ(lifecycle.take_ready(), "pool");
  EXPECT_TRUE(std::holds_alternative<Listening>(lifecycle.state()));
  EXPECT_EQ(lifecycle.take_ready(), std::nullopt);
}

TEST(PoolLifecycle, StaleResultsAreRefusedAndChangeNothing) {
  const auto t0 = runtime::Clock::time_point{} + 1000s;
  Lifecycle lifecycle;
  // A completion that arrives while Listening is refused with an error, and the state stays as it
  // was.
  auto stale = lifecycle.complete_wake(1, std::string("late"), t0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "wake completed while lifecycle was not Waking");
  EXPECT_TRUE(std::holds_alternative<Listening>(lifecycle.state()));

  ASSERT_EQ(lifecycle.begin_wake(t0), 1u);
  ASSERT_TRUE(lifecycle.complete_wake(1, unexpected(std::string("down")), t0));
  ASSERT_EQ(lifecycle.begin_wake(t0 + 5s), 2u);
  // Attempt numbers guard the Waking state: a result from attempt 1 that arrives after attempt 2
  // began is refused, and Waking keeps attempt 2.
  auto older = lifecycle.complete_wake(1, std::string("old pool"), t0 + 5s);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(), "wake result attempt did not match Waking attempt");
  EXPECT_EQ(std::get<Waking>(lifecycle.state()).attempt, 2u);

  ASSERT_TRUE(lifecycle.complete_wake(2, std::string("pool"), t0 + 6s));
  // A second completion of an attempt that already succeeded is refused.
  EXPECT_FALSE(lifecycle.complete_wake(2, std::string("twice"), t0 + 6s));
  EXPECT_EQ(lifecycle.take_ready(), "pool") << "a late result never replaces the pool";
}

TEST(PoolLifecycle, LifecycleRecord) {
  // With no bus, the call has nowhere to record and must simply return.
  emit_runtime_lifecycle(std::nullopt, "n", "k", "wss://r", "waking", std::nullopt);  // no bus

  auto bus = std::optional(observer::ObserverHandle::in_process());
  emit_runtime_lifecycle(bus, "", "abc", "wss://relay.example", "listening", std::nullopt);
  emit_runtime_lifecycle(bus, "nonce-1", "abc", "wss://relay.example", "failed",
                         "pool wake task failed: aborted");
  const auto records = bus->snapshot();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, "managed_agent_runtime_lifecycle");
  EXPECT_EQ(records[0].agent_index, std::nullopt);
  // The keys come out in sorted order, a missing error is written as null, and an empty start
  // nonce stays "".
  EXPECT_EQ(records[0].payload.dump(),
            R"({"error":null,"lifecycle":"listening","pubkey":"abc",)"
            R"("relayUrl":"wss://relay.example","startNonce":""})");
  EXPECT_EQ(records[1].payload["error"], "pool wake task failed: aborted");
  EXPECT_EQ(records[1].payload["startNonce"], "nonce-1");
}

}  // namespace
}  // namespace tavrel::pool_lifecycle
