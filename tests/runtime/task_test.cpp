#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "kit_fixture.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"

namespace tavrel::runtime {
namespace {

using namespace std::chrono_literals;
using test::owned;

class TaskTest : public ::testing::Test {
 protected:
  Runtime rt{test::small_runtime()};
};

awaitable<int> answer() { co_return 42; }

awaitable<int> fail_with(std::string text) {
  co_await sleep(1ms);
  throw std::runtime_error(text);
}

// Waits on a receive that never completes.
awaitable<void> wait_forever(std::shared_ptr<Receiver<int>> rx) { (void)co_await rx->recv(); }

TEST_F(TaskTest, OutcomesOfFinishedFailedAndAbortedTasks) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto finished = co_await spawn(ex, answer()).join();
    EXPECT_TRUE(finished.finished());
    EXPECT_EQ(finished.value, std::optional<int>(42));

    auto failed = co_await spawn(ex, fail_with("turn task blew up")).join();
    EXPECT_TRUE(failed.failed());
    EXPECT_EQ(failed.failure, "turn task blew up");
    EXPECT_FALSE(failed.value.has_value());

    auto channel = unbounded_channel<int>();
    auto rx = std::make_shared<Receiver<int>>(std::move(channel.second));
    auto waiting = spawn(ex, wait_forever(rx));
    waiting.abort();
    auto aborted = co_await waiting.join();
    EXPECT_TRUE(aborted.aborted());
    EXPECT_TRUE(waiting.is_finished());
    waiting.abort();  // harmless after the end
  }());
}

// An abort that arrives while the task waits inside a nested coroutine, from a thread outside
// the runtime, stops it at that await; the item sent afterwards is still in the channel.
TEST_F(TaskTest, AbortFromAnotherThreadStopsATaskInTheMiddleOfAWait) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto channel = unbounded_channel<int>();
    auto rx = std::make_shared<Receiver<int>>(std::move(channel.second));
    auto started = unbounded_channel<int>();
    auto task = spawn(ex, owned([rx, ready = started.first]() mutable -> awaitable<void> {
                        (void)ready.send(1);
                        co_await wait_forever(rx);
                      }));
    (void)co_await started.second.recv();
    auto handle = task.abort_handle();
    std::thread([handle] { handle.abort(); }).join();
    auto outcome = co_await task.join();
    EXPECT_TRUE(outcome.aborted());
    EXPECT_TRUE(channel.first.send(7));
    EXPECT_EQ(rx->try_recv().value(), 7);
  }());
}

// The outcome is handed out once: a second join, on the same handle or a copy, fails at once
// instead of waiting for an outcome that will never come again.
TEST_F(TaskTest, ASecondJoinFailsAtOnce) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = spawn(ex, answer());
    auto copy = task;
    EXPECT_EQ((co_await task.join()).value, std::optional<int>(42));
    for (auto* handle : {&task, &copy}) {
      bool refused = false;
      try {
        (void)co_await with_timeout(2s, handle->join());
      } catch (const std::logic_error& e) {
        refused = std::string(e.what()) == "join: the task's outcome was already taken";
      }
      EXPECT_TRUE(refused);
    }
  }());
}

TEST_F(TaskTest, DroppingTheHandleDetachesTheTask) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto done = unbounded_channel<int>();
    {
      auto detached = spawn(ex, owned([tx = done.first]() mutable -> awaitable<void> {
                              co_await sleep(1ms);
                              (void)tx.send(1);
                            }));
    }
    EXPECT_EQ(co_await done.second.recv(), std::optional<int>(1));
  }());
}

TEST_F(TaskTest, TaskSetReportsEachEndAndNothingWhenEmpty) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    TaskSet<int> set;
    auto none = co_await set.join_next();
    EXPECT_FALSE(none.has_value());

    auto channel = unbounded_channel<int>();
    auto rx = std::make_shared<Receiver<int>>(std::move(channel.second));
    auto ok_id = set.spawn(ex, answer()).id();
    auto bad_id = set.spawn(ex, fail_with("boom")).id();
    auto stuck = set.spawn(ex, owned([rx]() -> awaitable<int> {
                             co_await wait_forever(rx);
                             co_return 0;
                           }));
    EXPECT_EQ(set.size(), 3u);
    std::set<TaskId> seen;
    for (int i = 0; i < 2; ++i) {
      auto end = co_await set.join_next();
      CO_ASSERT(end.has_value());
      seen.insert(end->id);
      if (end->id == ok_id) {
        EXPECT_TRUE(end->outcome.finished());
        EXPECT_EQ(end->outcome.value, std::optional<int>(42));
      } else {
        EXPECT_EQ(end->id, bad_id);
        EXPECT_TRUE(end->outcome.failed());
        EXPECT_EQ(end->outcome.failure, "boom");
      }
    }
    EXPECT_EQ(seen.size(), 2u);
    stuck.abort();
    auto last = co_await set.join_next();
    CO_ASSERT(last.has_value());
    EXPECT_EQ(last->id, stuck.id());
    EXPECT_TRUE(last->outcome.aborted());
    EXPECT_TRUE(set.empty());
  }());
}

// Each task holds a guard whose destructor counts; shutdown must not return before every task
// has unwound, including tasks that were still waiting.
TEST_F(TaskTest, ShutdownReturnsOnlyAfterEveryTaskHasEnded) {
  constexpr int kTasks = 50;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ended = std::make_shared<std::atomic<int>>(0);
    struct Guard {
      std::shared_ptr<std::atomic<int>> count;
      ~Guard() { count->fetch_add(1); }
    };
    auto channel = unbounded_channel<int>();
    auto rx = std::make_shared<Receiver<int>>(std::move(channel.second));
    TaskSet<void> set;
    for (int i = 0; i < kTasks; ++i) {
      set.spawn(ex, owned([ended, rx, i]() -> awaitable<void> {
                  Guard guard{ended};
                  if (i % 2 == 0) {
                    co_await wait_forever(rx);
                  } else {
                    co_await sleep(10s);
                  }
                }));
    }
    co_await set.shutdown();
    EXPECT_EQ(ended->load(), kTasks);
    EXPECT_TRUE(set.empty());
  }());
}

TEST(RuntimeShutdownTest, DestroyingTheRuntimeAbortsTasksStillWaiting) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    Runtime rt(test::small_runtime());
    struct Guard {
      std::shared_ptr<std::atomic<int>> count;
      ~Guard() { count->fetch_add(1); }
    };
    for (int i = 0; i < 4; ++i) {
      (void)spawn(rt.executor(), owned([ended]() -> awaitable<void> {
                    Guard guard{ended};
                    co_await sleep(10s);
                  }));
    }
  }
  EXPECT_EQ(ended->load(), 4);
}

}  // namespace
}  // namespace tavrel::runtime
