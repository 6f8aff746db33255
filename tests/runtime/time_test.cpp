#include "runtime/time.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <stdexcept>

#include "kit_fixture.hpp"
#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/signal.hpp"
#include "runtime/poll.hpp"
#include "runtime/task.hpp"

namespace tavrel::runtime {
namespace {

using namespace std::chrono_literals;

class TimeTest : public ::testing::Test {
 protected:
  Runtime rt{test::small_runtime()};
};

awaitable<int> quick() { co_return 5; }
awaitable<int> throws_at_once() {
  throw std::runtime_error("broken");
  co_return 0;
}

TEST_F(TimeTest, TimeoutGivesTheValueTheElapsedMarkOrTheException) {
  rt.block_on([&]() -> awaitable<void> {
    auto value = co_await with_timeout(1s, quick());
    EXPECT_EQ(value.value(), 5);
    auto slow = co_await with_timeout(5ms, sleep(10s));
    EXPECT_FALSE(slow.has_value());
    bool thrown = false;
    try {
      (void)co_await with_timeout(1s, throws_at_once());
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "broken";
    }
    EXPECT_TRUE(thrown);
  }());
}

// A receive cut off by its time limit takes nothing: what arrives later is still there.
TEST_F(TimeTest, ReceiveCutOffByATimeoutLeavesLaterItemsInTheChannel) {
  rt.block_on([&]() -> awaitable<void> {
    auto channel = unbounded_channel<int>();
    auto none = co_await with_timeout(2ms, channel.second.recv());
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(channel.first.send(1));
    auto got = co_await with_timeout(1s, channel.second.recv());
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, std::optional<int>(1));
  }());
}

awaitable<bool> receive_with_limit(std::shared_ptr<Receiver<int>> rx,
                                   std::shared_ptr<UnboundedSender<int>> started) {
  (void)started->send(1);
  auto got = co_await with_timeout(10s, rx->recv());
  co_return got.has_value();
}

TEST_F(TimeTest, AbortingATaskInsideATimeLimitEndsItAsAborted) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto channel = unbounded_channel<int>();
    auto rx = std::make_shared<Receiver<int>>(std::move(channel.second));
    auto started = unbounded_channel<int>();
    auto ready = std::make_shared<UnboundedSender<int>>(started.first);
    auto task = spawn(ex, receive_with_limit(rx, ready));
    (void)co_await started.second.recv();
    task.abort();
    auto outcome = co_await task.join();
    EXPECT_TRUE(outcome.aborted());
  }());
}

// One waiter's successive waits with deadlines: a wait woken before its deadline leaves the timer
// armed, and later waits still end at their own deadlines, never before, whether those come
// before or after the armed time.
TEST_F(TimeTest, SuccessiveDeadlinesOfOneWaiterEachHold) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    PollContext cx;
    // Woken from another task long before its deadline.
    auto wake_after = [&cx](Clock::duration d) {
      return [waker = cx.waker(), d]() -> awaitable<void> {
        co_await sleep(d);
        waker->wake();
      };
    };
    struct Case {
      Clock::duration deadline;
      std::optional<Clock::duration> woken_after;
    };
    const Case cases[] = {
        {1h, 10ms},            // armed for an hour, woken early
        {30ms, std::nullopt},  // earlier than the armed time: ends at its own deadline
        {40ms, 5ms},           // armed for 40ms, woken early
        {80ms, std::nullopt},  // later than the armed time: not ended by it
        {1h, 5ms},
        {std::chrono::nanoseconds(0), std::nullopt},
    };
    for (const auto& c : cases) {
      const auto start = Clock::now();
      std::optional<JoinHandle<void>> waker;
      if (c.woken_after) waker.emplace(spawn(ex, wake_after(*c.woken_after)));
      cx.wake_at(start + c.deadline);
      auto waited = co_await with_timeout(10s, cx.wait());
      EXPECT_TRUE(waited.has_value());
      if (!c.woken_after) {
        EXPECT_GE(Clock::now(), start + c.deadline);
      }
      if (waker) {
        (void)co_await waker->join();
        // A wake that came after the deadline (a slow machine) is not left for the next case.
        cx.wake_at(Clock::now());
        co_await cx.wait();
      }
    }
  }());
}

TEST(IntervalTest, FirstTickAndMissedTickBehaviour) {
  const auto period = 10s;  // long: every tick below is either already due or far away
  PollContext cx;
  // First tick at once, or one period later.
  auto immediate = Interval::immediate(period);
  EXPECT_TRUE(immediate.poll(cx).has_value());
  EXPECT_FALSE(immediate.poll(cx).has_value());
  auto later = Interval::after_period(period);
  EXPECT_FALSE(later.poll(cx).has_value());
  ASSERT_TRUE(cx.deadline().has_value());

  // Three and a half periods late: bursting catches up with four ticks on the old schedule,
  // delaying gives one and restarts one period from now.
  const auto start = Clock::now() - 3 * period - period / 2;
  Interval burst(start, period, MissedTick::kBurst);
  for (int i = 0; i < 4; ++i) {
    auto tick = burst.poll(cx);
    ASSERT_TRUE(tick.has_value()) << i;
    EXPECT_EQ(*tick, start + i * period);
  }
  EXPECT_FALSE(burst.poll(cx).has_value());

  Interval delay(start, period, MissedTick::kDelay);
  EXPECT_TRUE(delay.poll(cx).has_value());
  EXPECT_FALSE(delay.poll(cx).has_value());
  EXPECT_GT(delay.next_tick(), Clock::now() + period - 1s);
}

TEST_F(TimeTest, IntervalTicksWhenAwaited) {
  rt.block_on([&]() -> awaitable<void> {
    auto ticks = Interval::after_period(2ms);
    auto first = co_await ticks.tick();
    auto second = co_await ticks.tick();
    EXPECT_EQ(second - first, 2ms);
    EXPECT_GE(Clock::now(), second);
  }());
}

TEST_F(TimeTest, BlockingWorkReturnsItsValueOrItsException) {
  rt.block_on([&]() -> awaitable<void> {
    auto caller = std::this_thread::get_id();
    auto other = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(other, caller);
    bool thrown = false;
    try {
      co_await spawn_blocking([] { throw std::runtime_error("lookup failed"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "lookup failed";
    }
    EXPECT_TRUE(thrown);
  }());
}

// A time limit around blocking work ends the wait at once; the work runs on to its end.
TEST_F(TimeTest, TimeoutAroundBlockingWorkDoesNotWaitForIt) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::promise<int>>();
  auto done = finished->get_future();
  rt.block_on([&]() -> awaitable<void> {
    // Named first: g++ 12 mishandles a closure temporary inside a co_await expression.
    auto work = [released, finished] {
      released.wait();
      finished->set_value(9);
      return 9;
    };
    auto result = co_await with_timeout(5ms, spawn_blocking(std::move(work)));
    EXPECT_FALSE(result.has_value());
  }());
  release.set_value();
  EXPECT_EQ(done.get(), 9);
}

TEST_F(TimeTest, SignalWatcherTurnsATerminateSignalIntoAnItem) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    SignalWatcher watcher(ex, {SIGTERM, SIGINT});
    std::raise(SIGTERM);
    auto number = co_await with_timeout(5s, watcher.recv());
    EXPECT_EQ(number.value(), SIGTERM);
  }());
}

// The signals are blocked before the runtime's threads exist, as the program's entry does. Two
// signals whose default effect is to be ignored: should any thread not hold them, the test fails
// by its time limit instead of ending the test program.
TEST(HeldSignalWatcherTest, TakesASignalSentBeforeItExistedThenTheNextOnes) {
  ASSERT_FALSE(block_signals({SIGWINCH, SIGURG}));
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);  // pending: nothing reads it yet
  {
    Runtime rt;
    rt.block_on([]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      HeldSignalWatcher watcher(ex, {SIGWINCH, SIGURG});
      auto first = co_await with_timeout(5s, watcher.recv());
      EXPECT_EQ(first.value(), SIGWINCH);
      EXPECT_EQ(::kill(::getpid(), SIGURG), 0);
      auto second = co_await with_timeout(5s, watcher.recv());
      EXPECT_EQ(second.value(), SIGURG);
    }());
  }
  EXPECT_FALSE(unblock_signals({SIGWINCH, SIGURG}));
}

}  // namespace
}  // namespace tavrel::runtime
