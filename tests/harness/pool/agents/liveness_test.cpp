#include "pool/agents/liveness.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "observer.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/time.hpp"

namespace tavrel::pool {
namespace {

using namespace std::chrono_literals;

class LivenessTest : public ::testing::Test {
 protected:
  // Starts a guard of agent `index` on the test bus.
  LivenessGuard start(std::size_t index, std::chrono::nanoseconds period,
                      std::optional<observer::ObserverHandle> bus) {
    return LivenessGuard::start(rt.executor(), std::move(bus), index,
                                observer::context_for_turn(std::nullopt, std::nullopt, "turn-1",
                                                           "2026-01-01T00:00:00Z"),
                                period);
  }
  // The next `n` liveness records on `rx` (each within 5 seconds), with when each came.
  std::vector<std::pair<observer::SharedEvent, runtime::Clock::time_point>> next(
      runtime::BroadcastReceiver<observer::SharedEvent>& rx, std::size_t n) {
    std::vector<std::pair<observer::SharedEvent, runtime::Clock::time_point>> out;
    rt.block_on([&]() -> runtime::awaitable<void> {
      while (out.size() < n) {
        auto got = co_await runtime::with_timeout(5s, rx.recv());
        if (!got || !got->has_value()) co_return;
        out.emplace_back(**got, runtime::Clock::now());
      }
    }());
    return out;
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
  observer::ObserverHandle bus = observer::ObserverHandle::in_process();
};

TEST_F(LivenessTest, FirstRecordOnePeriodInThenEveryPeriodWithTheResolvedSession) {
  auto rx = bus.subscribe();
  const auto started = runtime::Clock::now();
  auto guard = start(3, 40ms, bus);
  guard.set_session_id("s-1");
  auto records = next(rx, 3);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_GE(records[0].second - started, 40ms) << "nothing at the start";
  for (const auto& [e, at] : records) {
    EXPECT_EQ(e->kind, "turn_liveness");
    EXPECT_EQ(e->agent_index, 3u);
    EXPECT_EQ(e->session_id, "s-1");
    EXPECT_EQ(e->turn_id, "turn-1");
    EXPECT_EQ(e->started_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ(e->payload, nlohmann::json::object());
  }
}

TEST_F(LivenessTest, AZeroPeriodOrNoBusEmitsNothingAndADroppedGuardStopsTheRecords) {
  auto rx = bus.subscribe();
  auto off = start(0, 0ns, bus);
  auto no_bus = start(1, 10ms, std::nullopt);
  {
    auto ended = start(2, 10ms, bus);
    ASSERT_EQ(next(rx, 1).size(), 1u);
  }  // the turn of agent 2 ends here
  // A turn that ends before its first period leaves no record.
  { auto short_turn = start(4, 30ms, bus); }
  auto witness = start(5, 10ms, bus);
  std::size_t witnessed = 0;
  while (witnessed < 5) {
    auto records = next(rx, 1);
    ASSERT_EQ(records.size(), 1u);
    const auto index = records[0].first->agent_index;
    // A record of agent 2 may still have been on its way when its guard went; none after the
    // witness has been seen.
    if (index == 5u) {
      ++witnessed;
    } else {
      EXPECT_TRUE(index == 2u && witnessed == 0) << *index;
    }
  }
}

}  // namespace
}  // namespace tavrel::pool
