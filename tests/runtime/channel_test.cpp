#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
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
using test::owned;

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

}  // namespace
}  // namespace tavrel::runtime
