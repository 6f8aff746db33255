#include "runtime/task.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "kit_fixture.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"

namespace tavrel::runtime {
namespace {

using namespace std::chrono_literals;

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
    // The exception itself travels beside its text.
    bool same_exception = false;
    try {
      std::rethrow_exception(failed.exception);
    } catch (const std::runtime_error& e) {
      same_exception = std::string(e.what()) == "turn task blew up";
    }
    EXPECT_TRUE(same_exception);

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
    auto started = unbounded_channel<int>();
    TaskSet<void> set;
    for (int i = 0; i < kTasks; ++i) {
      set.spawn(ex, [ended, rx, i, ready = started.first]() mutable -> awaitable<void> {
        Guard guard{ended};
        (void)ready.send(i);
        if (i % 2 == 0) {
          co_await wait_forever(rx);
        } else {
          co_await sleep(10s);
        }
      });
    }
    for (int i = 0; i < kTasks; ++i) (void)co_await started.second.recv();
    EXPECT_TRUE(co_await set.shutdown(10s));
    EXPECT_EQ(ended->load(), kTasks);
    EXPECT_TRUE(set.empty());
  }());
}

// spawn never runs the child inline: with one worker thread the child can only run once the
// spawning task has moved on, so it sees what the parent did right after spawn returned.
TEST(TaskStartTest, SpawnReturnsBeforeTheChildRunsAnything) {
  Runtime::Options options = test::small_runtime();
  options.worker_threads = 1;
  Runtime rt(options);
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto parent_went_on = std::make_shared<bool>(false);
    auto child = spawn(ex, [parent_went_on]() -> awaitable<bool> { co_return *parent_went_on; });
    TaskSet<bool> set;
    set.spawn(ex, [parent_went_on]() -> awaitable<bool> { co_return *parent_went_on; });
    *parent_went_on = true;
    auto outcome = co_await child.join();
    EXPECT_TRUE(outcome.finished() && *outcome.value);
    auto end = co_await set.join_next();
    CO_ASSERT(end.has_value());
    EXPECT_TRUE(end->outcome.finished() && *end->outcome.value);
  }());
}

// A task aborted before it starts never runs its body. One worker thread: the task cannot start
// before the spawning task waits.
TEST(TaskStartTest, ATaskAbortedBeforeItStartsNeverRuns) {
  Runtime::Options options = test::small_runtime();
  options.worker_threads = 1;
  Runtime rt(options);
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto task = spawn(ex, [ran]() -> awaitable<void> {
      ran->store(true);
      co_return;
    });
    task.abort();
    auto outcome = co_await task.join();
    EXPECT_TRUE(outcome.aborted());
    EXPECT_FALSE(ran->load());
  }());
}

// A consumer whose channel never runs dry never has to wait, yet its abort gets through: the
// kit's waits pass through the executor after a bounded run of ready items. The items are all
// queued up front, so the channel cannot run dry by accident of scheduling.
TEST_F(TaskTest, AFloodedConsumerIsAbortedWithinAFewMilliseconds) {
  constexpr int kQueued = 200000;  // about 4 s of work: far longer than any bound below
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto processed = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(tx.send(i));
  auto source = std::make_shared<Receiver<int>>(std::move(rx));
  auto consumer = spawn(rt.executor(), [source, processed, stop]() -> awaitable<void> {
    while (!stop->load()) {
      auto item = co_await source->recv();
      if (!item) break;
      test::busy_for(20us);
      processed->fetch_add(1);
    }
  });
  rt.block_on([&]() -> awaitable<void> {
    while (processed->load() < 100) co_await sleep(1ms);
    consumer.abort();
    // Generous: the abort lands after at most one budget of items (about 1.3 ms of work).
    auto outcome = co_await with_timeout(1s, consumer.join());
    stop->store(true);  // without the fix, lets the consumer end so the test does too
    CO_ASSERT(outcome.has_value());
    EXPECT_TRUE(outcome->aborted());
  }());
  EXPECT_GT(source->len(), 0u);
}

// is_finished() is true only once the outcome can be had; a task set likewise holds the end of
// a task whose handle says it finished.
TEST(TaskEndTest, IsFinishedOnlyOnceTheOutcomeIsThere) {
  Runtime rt(test::small_runtime());
  int missing = 0;
  for (int i = 0; i < 1000; ++i) {
    auto handle = spawn(rt.executor(), answer());
    while (!handle.is_finished()) {
    }
    PollContext cx;
    if (!handle.poll(cx)) ++missing;
  }
  EXPECT_EQ(missing, 0);
  TaskSet<int> set;
  for (int i = 0; i < 1000; ++i) {
    auto handle = set.spawn(rt.executor(), answer());
    while (!handle.is_finished()) {
    }
    if (!set.try_join_next()) ++missing;
  }
  EXPECT_EQ(missing, 0);
}

TEST(RuntimeShutdownTest, DestroyingTheRuntimeAbortsTasksStillWaiting) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    Runtime rt(test::small_runtime());
    struct Guard {
      std::shared_ptr<std::atomic<int>> count;
      ~Guard() { count->fetch_add(1); }
    };
    auto started = unbounded_channel<int>();
    for (int i = 0; i < 4; ++i) {
      (void)spawn(rt.executor(), [ended, ready = started.first]() mutable -> awaitable<void> {
        Guard guard{ended};
        (void)ready.send(1);
        co_await sleep(10s);
      });
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(started.second.blocking_recv().has_value());
  }
  EXPECT_EQ(ended->load(), 4);
}

// The ids of this process's threads.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// Voluntary context switches so far of the threads named (those still running).
long voluntary_switches(const std::set<std::string>& threads) {
  long total = 0;
  for (const auto& id : threads) {
    std::ifstream status("/proc/self/task/" + id + "/status");
    for (std::string line; std::getline(status, line);) {
      constexpr std::string_view kKey = "voluntary_ctxt_switches:";
      if (line.starts_with(kKey)) total += std::stol(line.substr(kKey.size()));
    }
  }
  return total;
}

// Two tasks passing a byte back and forth through two pipes keep to the thread that reads it: the
// reader's completion and the task it wakes run there, and no idle worker is woken for them (a
// worker woken for nothing shows as a voluntary switch when it goes back to sleep).
TEST(SchedulingTest, ABytePassedBetweenTwoTasksThroughPipesWakesNoIdleWorker) {
  constexpr int kRoundTrips = 2000;
  int ping[2];
  int pong[2];
  ASSERT_EQ(::pipe2(ping, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(pong, O_CLOEXEC), 0);
  const auto others = thread_ids();
  Runtime rt(test::small_runtime());
  std::set<std::string> workers;  // the runtime's threads (its blocking pool's too)
  std::ranges::set_difference(thread_ids(), others, std::inserter(workers, workers.end()));
  using boost::asio::posix::stream_descriptor;
  const long switches = rt.block_on([&]() -> awaitable<long> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto echo = spawn(ex, [&]() -> awaitable<void> {
      auto here = co_await boost::asio::this_coro::executor;
      stream_descriptor in(here, ping[0]);
      stream_descriptor out(here, pong[1]);
      char byte = 0;
      for (;;) {
        auto [error, n] = co_await in.async_read_some(
            boost::asio::buffer(&byte, 1), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error || n == 0) co_return;
        co_await boost::asio::async_write(out, boost::asio::buffer(&byte, 1),
                                          boost::asio::use_awaitable);
      }
    });
    stream_descriptor out(ex, ping[1]);
    stream_descriptor in(ex, pong[0]);
    char byte = 'x';
    auto round_trip = [&]() -> awaitable<bool> {
      co_await boost::asio::async_write(out, boost::asio::buffer(&byte, 1),
                                        boost::asio::use_awaitable);
      auto n =
          co_await in.async_read_some(boost::asio::buffer(&byte, 1), boost::asio::use_awaitable);
      co_return n == 1;
    };
    // One round first, so that the echo task is waiting and the workers are settled.
    CO_ASSERT(co_await round_trip());
    const long before = voluntary_switches(workers);
    for (int i = 0; i < kRoundTrips; ++i) CO_ASSERT(co_await round_trip());
    const long after = voluntary_switches(workers);
    out.close();  // ends the echo task
    (void)co_await echo.join();
    co_return after - before;
  }());
  // Each woken worker costs about five switches per round trip; staying on one thread costs next
  // to none. The bound leaves room for a loaded machine and a sanitizer's own locks.
  EXPECT_LT(switches, kRoundTrips / 2) << "idle workers were woken for the hand-offs";
}

}  // namespace
}  // namespace tavrel::runtime
