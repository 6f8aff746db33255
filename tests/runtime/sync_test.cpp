#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "kit_fixture.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

namespace tavrel::runtime {
namespace {

using namespace std::chrono_literals;

class SyncTest : public ::testing::Test {
 protected:
  Runtime rt{test::small_runtime()};
};

TEST_F(SyncTest, OneshotDeliversOnceAndReportsADroppedSenderAsClosed) {
  rt.block_on([&]() -> awaitable<void> {
    auto delivered = oneshot<std::string>();
    EXPECT_TRUE(delivered.first.send("reply"));
    auto got = co_await delivered.second.recv();
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, "reply");
    // Taken once; asking again reports the end.
    auto again = co_await delivered.second.recv();
    EXPECT_FALSE(again.has_value());

    auto dropped = oneshot<std::string>();
    { auto sender = std::move(dropped.first); }
    auto closed = co_await dropped.second.recv();
    EXPECT_FALSE(closed.has_value());
  }());
}

// The receiver registers first (a poll that finds nothing), then the sender is dropped on
// another thread: the drop must wake the waiter and read as closed.
TEST_F(SyncTest, OneshotSenderDroppedWhileTheReceiverWaits) {
  rt.block_on([&]() -> awaitable<void> {
    auto channel = oneshot<int>();
    PollContext cx;
    EXPECT_FALSE(channel.second.poll(cx).has_value());
    std::thread([tx = std::move(channel.first)]() mutable { auto gone = std::move(tx); }).join();
    co_await cx.wait();
    auto got = channel.second.poll(cx);
    CO_ASSERT(got.has_value());
    EXPECT_FALSE(got->has_value());
  }());
}

TEST_F(SyncTest, OneshotSendToAGoneReceiverHandsTheValueBack) {
  auto channel = oneshot<std::string>();
  EXPECT_FALSE(channel.first.is_closed());
  channel.second.close();
  EXPECT_TRUE(channel.first.is_closed());
  auto sent = channel.first.send("late");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "late");
}

// The side computing a reply notices, in a Select, that its caller gave up; a caller that took
// the reply is done with it too.
TEST_F(SyncTest, OneshotSenderNoticesACallerThatGaveUp) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto request = oneshot<std::string>();
    auto reply = std::make_shared<OneshotSender<std::string>>(std::move(request.first));
    auto worker = spawn(ex, [reply]() -> awaitable<bool> {
      Select select;
      auto work = Deadline::after(10s);
      auto done = select.add(work);
      auto gave_up = select.add(*reply);
      auto fired = co_await select.wait();
      if (fired == done) (void)reply->send("too late");
      co_return fired == gave_up;
    });
    { auto caller_gives_up = std::move(request.second); }
    auto outcome = co_await worker.join();
    EXPECT_TRUE(outcome.finished() && *outcome.value);
    EXPECT_TRUE(reply->is_closed());

    auto answered = oneshot<int>();
    EXPECT_FALSE(answered.first.is_closed());
    EXPECT_TRUE(answered.first.send(1));
    EXPECT_EQ(answered.second.try_recv().value(), 1);
    EXPECT_EQ(co_await answered.first.closed(), Closed{});  // spent sender: at once
  }());
}

// Cancelling a token reaches its children and their children, never its parent or siblings;
// a child of a cancelled token is born cancelled; copies share one state; a waiter wakes.
TEST_F(SyncTest, CancellationTokensCancelTheirChildrenOnly) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    CancellationToken root;
    auto relay = root.child_token();
    auto agent = root.child_token();
    auto turn = agent.child_token();
    auto copy = turn;
    auto waiter = spawn(ex, [copy]() mutable -> awaitable<bool> {
      Select select;
      auto quiet = unbounded_channel<int>();
      select.add(quiet.second);
      auto stop = select.add(copy);
      co_return (co_await select.wait()) == stop;
    });

    agent.cancel();
    EXPECT_TRUE(agent.is_cancelled());
    EXPECT_TRUE(turn.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(relay.is_cancelled());
    auto woke = co_await waiter.join();
    EXPECT_TRUE(woke.finished() && *woke.value);
    EXPECT_TRUE(agent.child_token().is_cancelled());

    root.cancel();
    EXPECT_TRUE(relay.is_cancelled());
    (void)co_await relay.cancelled();  // already cancelled: returns at once
    root.cancel();                     // idempotent
  }());
}

TEST_F(SyncTest, WatchSeesTheLatestValueAndTheSenderGoing) {
  rt.block_on([&]() -> awaitable<void> {
    auto channel = watch<int>(0);
    auto& tx = channel.first;
    auto& rx = channel.second;
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));  // two sends before a look count as one change
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 2);
    auto unchanged = co_await with_timeout(10ms, rx.changed());
    EXPECT_FALSE(unchanged.has_value());

    auto late = tx.subscribe();  // has seen the current value
    EXPECT_FALSE(late.has_changed());
    tx.send_replace(3);
    { auto gone = std::move(tx); }
    // An unseen value is still reported before the end.
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 3);
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_TRUE(co_await late.changed());
    EXPECT_FALSE(co_await late.changed());
  }());
}

TEST_F(SyncTest, WatchSendWithoutReceiversHandsTheValueBack) {
  auto channel = watch<int>(0);
  { auto rx = std::move(channel.second); }
  auto sent = channel.first.send(5);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), 5);
  EXPECT_EQ(channel.first.send_replace(6), 0);
  EXPECT_EQ(channel.first.borrow(), 6);
}

TEST_F(SyncTest, BroadcastReportsHowManyItemsASlowReceiverMissed) {
  auto channel = broadcast<int>(4);
  auto& tx = channel.first;
  auto& slow = channel.second;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i));
  auto lagged = slow.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_TRUE(lagged.error().lagged());
  EXPECT_EQ(lagged.error().missed, 6u);
  // Then the oldest items still held, in order.
  for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.try_recv().value(), i);
  EXPECT_TRUE(slow.try_recv().error().empty());
}

TEST_F(SyncTest, BroadcastReceiversGetOnlyLaterItemsAndSeeTheEndAfterDraining) {
  rt.block_on([&]() -> awaitable<void> {
    auto channel = broadcast<std::string>(8);
    auto& tx = channel.first;
    EXPECT_TRUE(tx.send("before"));
    auto late = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_TRUE(tx.send("after"));
    auto first = co_await channel.second.recv();
    auto second = co_await channel.second.recv();
    auto seen_late = co_await late.recv();
    CO_ASSERT(first && second && seen_late);
    EXPECT_EQ(*first, "before");
    EXPECT_EQ(*second, "after");
    EXPECT_EQ(*seen_late, "after");
    { auto gone = std::move(tx); }
    auto end = co_await late.recv();
    CO_ASSERT(!end);
    EXPECT_TRUE(end.error().closed());
  }());
}

TEST_F(SyncTest, BroadcastWithoutReceiversRefusesTheItem) {
  auto channel = broadcast<int>(2);
  { auto rx = std::move(channel.second); }
  auto sent = channel.first.send(1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().value, 1);
  // A later subscriber does not get the refused item.
  auto rx = channel.first.subscribe();
  EXPECT_TRUE(rx.try_recv().error().empty());
}

TEST_F(SyncTest, SemaphorePermitsComeBackWhenReleasedAndCloseFailsWaiters) {
  rt.block_on([&]() -> awaitable<void> {
    Semaphore gate(1);
    auto held = co_await gate.acquire();
    CO_ASSERT(held.has_value());
    EXPECT_EQ(gate.available_permits(), 0u);
    EXPECT_EQ(gate.try_acquire().error(), TryAcquireError::kNoPermits);
    auto waited = co_await with_timeout(10ms, gate.acquire());
    EXPECT_FALSE(waited.has_value());
    { auto release = std::move(*held); }
    EXPECT_EQ(gate.available_permits(), 1u);
    auto again = co_await gate.acquire();
    EXPECT_TRUE(again.has_value());

    // A registered waiter is woken by close and then fails.
    PollContext cx;
    EXPECT_FALSE(gate.poll(cx).has_value());
    gate.close();
    co_await cx.wait();
    auto closed = gate.poll(cx);
    CO_ASSERT(closed.has_value());
    EXPECT_FALSE(closed->has_value());
  }());
}

// A task waiting for a permit is served before anyone who asks later: a loop that gives its
// permit back and at once takes one with try_acquire cannot keep the waiter out forever. A
// waiter aborted while a permit is held for it gives the permit back. One worker thread makes
// the interleaving exact: the waiter runs only at the loop's yields.
TEST(SemaphoreFairnessTest, AWaiterIsNotOvertakenAndAnAbortedOneGivesItsPermitBack) {
  Runtime::Options options = test::small_runtime();
  options.worker_threads = 1;
  Runtime rt(options);
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto yield = [ex]() { return boost::asio::post(ex, boost::asio::use_awaitable); };
    Semaphore gate(1);
    auto held = gate.try_acquire();
    CO_ASSERT(held.has_value());
    auto waiter = spawn(ex, owned([gate]() mutable -> awaitable<bool> {
                          auto permit = co_await gate.acquire();
                          co_return permit.has_value();
                        }));
    co_await yield();  // the waiter queues
    int refused = 0;
    for (int round = 0; round < 20 && !waiter.is_finished(); ++round) {
      held = unexpected(TryAcquireError::kNoPermits);  // gives the permit back
      held = gate.try_acquire();
      if (!held) ++refused;
      co_await yield();
    }
    EXPECT_EQ(refused, 1);
    waiter.abort();  // a waiter still stuck ends here instead of hanging the test
    auto outcome = co_await waiter.join();
    EXPECT_TRUE(outcome.finished() && *outcome.value);
    EXPECT_EQ(gate.available_permits(), 1u);

    // Aborted in the same step that frees the permit for it: the permit comes back.
    auto taken = gate.try_acquire();
    CO_ASSERT(taken.has_value());
    auto aborted = spawn(ex, owned([gate]() mutable -> awaitable<bool> {
                           auto permit = co_await gate.acquire();
                           co_return permit.has_value();
                         }));
    co_await yield();
    aborted.abort();
    taken = unexpected(TryAcquireError::kNoPermits);
    (void)co_await aborted.join();
    EXPECT_EQ(gate.available_permits(), 1u);
  }());
}

TEST_F(SyncTest, NotifyKeepsOnePendingWakeUp) {
  rt.block_on([&]() -> awaitable<void> {
    Notify notify;
    notify.notify_one();
    notify.notify_one();  // still one pending wake-up
    auto first = co_await with_timeout(50ms, notify.notified());
    EXPECT_TRUE(first.has_value());
    auto second = co_await with_timeout(10ms, notify.notified());
    EXPECT_FALSE(second.has_value());
  }());
}

}  // namespace
}  // namespace tavrel::runtime
