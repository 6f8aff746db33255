/*
 * Tests join and join_all by running each coroutine on a fresh small runtime through block_on.
 * Values come back in argument or list order, not finish order. A oneshot pair makes one operation
 * wait on another, so a test ends only if join runs them side by side. with_timeout makes a join
 * that ran them one after another fail instead of hang. Exceptions surface only once every
 * operation has ended, and aborting the spawning task cancels the pending sleeps.
 */
#include "runtime/join.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "kit_fixture.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace tavrel::runtime {
namespace {

using namespace std::chrono_literals;

class JoinTest : public ::testing::Test {
 protected:
  Runtime rt{test::small_runtime()};
};

// These finish at once; the void result of nothing comes back from join as std::monostate.
awaitable<int> number(int n) { co_return n; }
awaitable<std::string> text(std::string s) { co_return s; }
awaitable<void> nothing() { co_return; }

// Waits for what the other side sends: only completes when both run side by side.
awaitable<int> wait_for(OneshotReceiver<int> rx) {
  auto got = co_await rx.recv();
  // An empty result from recv gives -1, which no test expects, so it shows up as a mismatch.
  co_return got ? *got : -1;
}
awaitable<int> send_after_a_pause(OneshotSender<int> tx) {
  // The pause makes wait_for already be waiting when the value arrives.
  co_await sleep(2ms);
  (void)tx.send(7);
  co_return 1;
}

TEST_F(JoinTest, GivesEveryValueInArgumentOrderAndRunsTheOperationsSideBySide) {
  rt.block_on([&]() -> awaitable<void> {
    auto [a, b, c] = co_await join(number(1), text("two"), nothing());
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, "two");
    EXPECT_EQ(c, std::monostate{});

    // The first operation can only finish once the second has run.
    auto [tx, rx] = oneshot<int>();
    auto both =
        co_await with_timeout(5s, join(wait_for(std::move(rx)), send_after_a_pause(std::move(tx))));
    CO_ASSERT(both.has_value());
    EXPECT_EQ(std::get<0>(*both), 7);
    EXPECT_EQ(std::get<1>(*both), 1);
  }());
}

TEST_F(JoinTest, ListJoinKeepsListOrderAndAcceptsAnEmptyList) {
  rt.block_on([&]() -> awaitable<void> {
    auto empty = co_await join_all(std::vector<awaitable<int>>{});
    EXPECT_TRUE(empty.empty());

    std::vector<awaitable<int>> ops;
    auto [tx, rx] = oneshot<int>();
    ops.push_back(wait_for(std::move(rx)));
    ops.push_back(number(2));
    ops.push_back(send_after_a_pause(std::move(tx)));
    auto values = co_await with_timeout(5s, join_all(std::move(ops)));
    CO_ASSERT(values.has_value());
    // 7 from wait_for, 2, then 1 from the sender: list positions, although wait_for finishes last.
    EXPECT_EQ(*values, (std::vector<int>{7, 2, 1}));
  }());
}

// A failing operation does not cut the others short; its exception comes out at the end.
TEST_F(JoinTest, AnExceptionIsRethrownOnlyAfterEveryOperationEnded) {
  rt.block_on([&]() -> awaitable<void> {
    bool slow_finished = false;
    auto slow = [&]() -> awaitable<int> {
      co_await sleep(5ms);
      slow_finished = true;
      co_return 1;
    };
    auto fails = []() -> awaitable<int> {
      throw std::runtime_error("broken");
      co_return 0;
    };
    std::string caught;
    try {
      (void)co_await join(owned(slow), owned(fails));
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "broken");
    // True only if join waited the 5ms for slow although fails threw at once.
    EXPECT_TRUE(slow_finished);
  }());
}

TEST_F(JoinTest, AbortingTheTaskCancelsEveryOperation) {
  auto task = spawn(rt.executor(), []() -> awaitable<int> {
    auto values = co_await join(sleep(10s), sleep(10s));
    (void)values;
    co_return 1;
  }());
  rt.block_on([&]() -> awaitable<void> {
    // The pause lets the task reach its two 10s sleeps before the abort.
    co_await sleep(2ms);
    task.abort();
    // The 5s limit fails the test if abort left the 10s sleeps running.
    auto outcome = co_await with_timeout(5s, task.join());
    CO_ASSERT(outcome.has_value());
    EXPECT_TRUE(outcome->aborted());
  }());
}

}  // namespace
}  // namespace tavrel::runtime
