#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "kit_fixture.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace tavrel::runtime {
namespace {

using namespace std::chrono_literals;

class ChannelTest : public ::testing::Test {
 protected:
  Runtime rt{test::small_runtime()};
};

TEST_F(ChannelTest, BoundedAndUnboundedDeliverInOrderThenEndAfterLastSender) {
  rt.block_on([&]() -> awaitable<void> {
    auto [tx, rx] = channel<int>(4);
    auto [utx, urx] = unbounded_channel<int>();
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(co_await tx.send(i));
      EXPECT_TRUE(utx.send(i));
    }
    {
      auto drop_tx = std::move(tx);
      auto drop_utx = std::move(utx);
    }
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(co_await rx.recv(), std::optional<int>(i));
      EXPECT_EQ(co_await urx.recv(), std::optional<int>(i));
    }
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(co_await urx.recv(), std::nullopt);
  }());
}

TEST_F(ChannelTest, ReceiverCloseRefusesSendsButDrainsWhatWasQueued) {
  rt.block_on([&]() -> awaitable<void> {
    auto [tx, rx] = channel<std::string>(2);
    EXPECT_TRUE(tx.try_send("a"));
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    auto refused = co_await tx.send("b");
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().value, "b");
    auto tried = tx.try_send("c");
    CO_ASSERT(!tried);
    EXPECT_TRUE(tried.error().closed());
    EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("a"));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);  // the sender still exists
  }());
}

TEST_F(ChannelTest, TrySendOnFullChannelFailsAtOnceAndHandsTheValueBack) {
  auto [tx, rx] = channel<std::string>(2);
  EXPECT_EQ(tx.capacity(), 2u);
  EXPECT_TRUE(tx.try_send("one"));
  EXPECT_EQ(tx.capacity(), 1u);
  EXPECT_TRUE(tx.try_send("two"));
  EXPECT_EQ(tx.capacity(), 0u);
  // No task and no io_context thread is involved: a waiting try_send would hang here.
  auto full = tx.try_send("three");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().full());
  EXPECT_EQ(full.error().value, "three");
  EXPECT_EQ(rx.try_recv().value(), "one");
  EXPECT_EQ(tx.capacity(), 1u);
  EXPECT_TRUE(tx.try_send("three"));
  EXPECT_EQ(tx.max_capacity(), 2u);
}

TEST_F(ChannelTest, SendWaitsForRoomUntilTheReceiverTakesAnItem) {
  rt.block_on([&]() -> awaitable<void> {
    auto [tx, rx] = channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    // A full channel: the send cannot finish within the limit, and its value is not queued.
    auto blocked = co_await with_timeout(20ms, tx.send(2));
    EXPECT_FALSE(blocked);
    EXPECT_EQ(rx.len(), 1u);
    auto ex = co_await boost::asio::this_coro::executor;
    Sender<int> tx2 = tx;
    auto sender = spawn(ex, owned([tx2]() mutable -> awaitable<bool> {
                          co_return (co_await tx2.send(3)).has_value();
                        }));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(3));
    auto outcome = co_await sender.join();
    EXPECT_TRUE(outcome.finished());
    EXPECT_TRUE(*outcome.value);
  }());
}

// Room reserved first, then a send that cannot fail for want of room; a permit dropped unused
// gives its room back; a reserve cut off by a time limit holds nothing.
TEST_F(ChannelTest, AReservedSlotIsHeldUntilUsedOrDropped) {
  rt.block_on([&]() -> awaitable<void> {
    auto [tx, rx] = channel<std::string>(2);
    auto permit = co_await tx.reserve();
    CO_ASSERT(permit.has_value());
    EXPECT_EQ(tx.capacity(), 1u);
    EXPECT_TRUE(tx.try_send("first"));
    EXPECT_TRUE(tx.try_send("no room").error().full());  // the reserved slot is not free
    auto waiting = co_await with_timeout(10ms, tx.reserve());
    EXPECT_FALSE(waiting.has_value());
    permit->send("reserved");
    EXPECT_EQ(rx.try_recv().value(), "first");
    EXPECT_EQ(rx.try_recv().value(), "reserved");

    auto unused = co_await tx.reserve();
    CO_ASSERT(unused.has_value());
    { auto drop = std::move(*unused); }
    EXPECT_EQ(tx.capacity(), 2u);

    rx.close();
    auto refused = co_await tx.reserve();
    EXPECT_FALSE(refused.has_value());
  }());
}

// A send with a limit hands its value back when no room comes in time, and when the receiver
// is gone; room that comes in time is used.
TEST_F(ChannelTest, SendWithALimitHandsTheValueBackWhenNoRoomComes) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = channel<std::string>(1);
    EXPECT_TRUE(co_await tx.send("held"));
    auto late = co_await tx.send_timeout("late", 10ms);
    CO_ASSERT(!late);
    EXPECT_TRUE(late.error().timed_out());
    EXPECT_EQ(late.error().value, "late");
    EXPECT_EQ(rx.len(), 1u);

    auto rxp = std::make_shared<Receiver<std::string>>(std::move(rx));
    auto reader = spawn(ex, [rxp]() -> awaitable<void> {
      co_await sleep(5ms);
      (void)rxp->try_recv();
    });
    EXPECT_TRUE(co_await tx.send_timeout("in time", 5s));
    (void)co_await reader.join();
    EXPECT_EQ(rxp->try_recv().value(), "in time");

    rxp->close();
    auto closed = co_await tx.send_timeout("closed", 5s);
    CO_ASSERT(!closed);
    EXPECT_TRUE(closed.error().closed());
    EXPECT_EQ(closed.error().value, "closed");
  }());
}

TEST_F(ChannelTest, DroppedReceiverFailsSendsWithTheValue) {
  auto [tx, rx] = unbounded_channel<int>();
  { auto gone = std::move(rx); }
  auto sent = tx.send(7);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().value, 7);
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(ChannelTest, BlockingReceiverOnAnOsThreadGetsEveryItemThenTheEnd) {
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<int> got;
  std::thread reader([&got, rx = std::move(rx)]() mutable {
    while (auto item = rx.blocking_recv()) got.push_back(*item);
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
  { auto last = std::move(tx); }
  reader.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

// Many producers on many threads into a small bounded channel: every item arrives once, and
// each producer's items arrive in the order it sent them.
TEST_F(ChannelTest, ManyProducersAcrossThreadsKeepPerSenderOrder) {
  constexpr int kProducers = 8;
  constexpr int kItems = 2000;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = channel<std::pair<int, int>>(3);
    TaskSet<void> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.spawn(ex, owned([p, tx = tx]() mutable -> awaitable<void> {
                        for (int i = 0; i < kItems; ++i) {
                          auto sent = co_await tx.send({p, i});
                          if (!sent) throw std::runtime_error("send failed");
                        }
                      }));
    }
    { auto drop = std::move(tx); }
    std::map<int, int> next;
    int total = 0;
    while (auto item = co_await rx.recv()) {
      auto [p, i] = *item;
      EXPECT_EQ(next[p], i) << "producer " << p;
      next[p] = i + 1;
      ++total;
    }
    EXPECT_EQ(total, kProducers * kItems);
    while (auto end = co_await producers.join_next()) EXPECT_TRUE(end->outcome.finished());
  }());
}

// A sender waiting for room is served before anyone who asks later: a loop that takes an item
// and at once offers a new one with try_send cannot keep the waiting sender out forever. One
// worker thread makes the interleaving exact: the waiter runs only at the loop's yields.
TEST(ChannelFairnessTest, AWaitingSenderIsNotOvertakenByLaterTrySends) {
  Runtime::Options options = test::small_runtime();
  options.worker_threads = 1;
  Runtime rt(options);
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = channel<int>(1);
    EXPECT_TRUE(tx.try_send(0));
    auto waiter = spawn(ex, owned([tx = tx]() mutable -> awaitable<bool> {
                          co_return (co_await tx.send(-1)).has_value();
                        }));
    co_await boost::asio::post(ex, boost::asio::use_awaitable);  // the waiter queues
    bool waiter_item_seen = false;
    int refused = 0;
    for (int round = 1; round <= 20 && !waiter_item_seen; ++round) {
      auto item = rx.try_recv();
      CO_ASSERT(item.has_value());
      waiter_item_seen = *item == -1;
      if (!tx.try_send(round)) ++refused;  // the freed slot is held for the waiter
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    EXPECT_TRUE(waiter_item_seen);
    EXPECT_EQ(refused, 1);
    waiter.abort();  // a waiter still stuck ends here instead of hanging the test
    auto outcome = co_await waiter.join();
    EXPECT_TRUE(outcome.finished() && *outcome.value);
  }());
}

// Waiting senders get room in the order they started waiting. A sender aborted while room is
// held for it passes the room on: the senders behind it are not left waiting.
TEST(ChannelFairnessTest, WaitingSendersAreServedInOrderAndAnAbortedOnePassesItsRoomOn) {
  Runtime::Options options = test::small_runtime();
  options.worker_threads = 1;
  Runtime rt(options);
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto yield = [ex]() { return boost::asio::post(ex, boost::asio::use_awaitable); };
    auto [tx, rx] = channel<int>(1);
    EXPECT_TRUE(tx.try_send(0));
    std::vector<JoinHandle<bool>> senders;
    for (int i = 1; i <= 4; ++i) {
      senders.push_back(spawn(ex, owned([i, tx = tx]() mutable -> awaitable<bool> {
                                co_return (co_await tx.send(i)).has_value();
                              })));
      co_await yield();  // sender i queues before sender i + 1 starts
    }
    // Sender 1 is aborted in the same step that frees the slot for it.
    senders[0].abort();
    EXPECT_EQ(rx.try_recv().value(), 0);
    std::vector<int> got;
    while (got.size() < 4) {
      auto item = co_await with_timeout(5s, rx.recv());
      CO_ASSERT(item.has_value() && item->has_value());
      got.push_back(**item);
      if (got.back() == 4) break;
    }
    auto first = co_await senders[0].join();
    if (first.aborted()) {
      EXPECT_EQ(got, (std::vector<int>{2, 3, 4}));
    } else {
      EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
    }
    for (std::size_t i = 1; i < senders.size(); ++i) {
      auto outcome = co_await senders[i].join();
      EXPECT_TRUE(outcome.finished() && *outcome.value) << i;
    }
  }());
}

}  // namespace
}  // namespace tavrel::runtime
