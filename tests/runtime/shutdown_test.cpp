// Clean-up after an abort, and shutting a runtime down with tasks in every kind of wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <boost/system/system_error.hpp>
#include <vector>

#include "kit_fixture.hpp"
#include "runtime/blocking.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/stdin.hpp"
#include "runtime/stream_reader.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

namespace tavrel::runtime {
namespace {

using namespace std::chrono_literals;

class CleanupTest : public ::testing::Test {
 protected:
  Runtime rt{test::small_runtime()};
};

// Counts the ends of whatever holds one (a task's frame, a clean-up step).
struct EndCounter {
  std::shared_ptr<std::atomic<int>> count;
  ~EndCounter() {
    if (count) count->fetch_add(1);
  }
};

// An aborted task closes what it holds and waits for its own children before it ends: the
// children's clean-up steps (each a short wait, as a close frame or a child's exit) all run,
// although every one of them, and the owner, was aborted.
TEST_F(CleanupTest, AnAbortedTaskCleansUpAndWaitsForItsChildren) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto cleaned = std::make_shared<std::atomic<int>>(0);
    auto started = unbounded_channel<int>();
    // Each child says when it runs: a child aborted before it starts never runs, nor cleans up.
    auto owner = spawn(ex, [ex, cleaned, ready = started.first]() mutable -> awaitable<void> {
      TaskSet<void> children;
      for (int i = 0; i < 3; ++i) {
        children.spawn(ex, [cleaned, ready]() mutable -> awaitable<void> {
          auto close = [cleaned]() -> awaitable<void> {
            co_await sleep(20ms);
            cleaned->fetch_add(1);
          };
          (void)ready.send(1);
          co_await with_cleanup(sleep(10s), 5s, std::move(close));
        });
      }
      auto stop_children = [&children]() -> awaitable<void> {
        auto stopped = co_await children.shutdown(5s);
        if (!stopped) throw std::runtime_error("children outlived their limit");
      };
      co_await with_cleanup(sleep(10s), 5s, std::move(stop_children));
    });
    for (int i = 0; i < 3; ++i) (void)co_await started.second.recv();
    owner.abort();
    auto outcome = co_await owner.join();
    EXPECT_TRUE(outcome.aborted()) << outcome.failure;
    EXPECT_EQ(cleaned->load(), 3);
  }());
}

// An owner stopping its task set is aborted in the middle of it: the wait for the children is
// not cut, so they all finish their clean-up before the owner ends (as aborted).
TEST_F(CleanupTest, StoppingATaskSetIsNotCutByTheOwnersOwnAbort) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto cleaned = std::make_shared<std::atomic<int>>(0);
    auto cleaning = unbounded_channel<int>();
    auto owner = spawn(ex, [ex, cleaned, ready = cleaning.first]() mutable -> awaitable<void> {
      TaskSet<void> children;
      auto running = unbounded_channel<int>();
      for (int i = 0; i < 3; ++i) {
        children.spawn(ex, [cleaned, ready, up = running.first]() mutable -> awaitable<void> {
          auto close = [cleaned, ready]() mutable -> awaitable<void> {
            (void)ready.send(1);
            co_await sleep(30ms);
            cleaned->fetch_add(1);
          };
          (void)up.send(1);
          co_await with_cleanup(sleep(10s), 5s, std::move(close));
        });
      }
      for (int i = 0; i < 3; ++i) (void)co_await running.second.recv();
      (void)co_await children.shutdown(5s);
      co_await sleep(10s);
    });
    for (int i = 0; i < 3; ++i) (void)co_await cleaning.second.recv();
    owner.abort();  // while it waits for its children's clean-up
    auto outcome = co_await owner.join();
    EXPECT_TRUE(outcome.aborted()) << outcome.failure;
    EXPECT_EQ(cleaned->load(), 3);
  }());
}

// Work shielded from an abort: a step already running when the abort comes runs to its end, a
// step that outlasts its own limit is cut there, and the task still ends as aborted.
TEST_F(CleanupTest, AShieldedStepRunsThroughAnAbortButNotPastItsLimit) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto steps = std::make_shared<std::vector<std::string>>();  // touched by the task only
    auto entered = unbounded_channel<int>();
    auto task = spawn(ex, [steps, ready = entered.first]() mutable -> awaitable<void> {
      auto slow_step = [steps, ready]() mutable -> awaitable<int> {
        (void)ready.send(1);
        co_await sleep(30ms);
        steps->push_back("finished");
        co_return 7;
      };
      auto body = [steps, &slow_step]() -> awaitable<void> {
        auto first = co_await shielded(5s, slow_step());
        steps->push_back(first ? "value " + std::to_string(*first) : "elapsed");
        co_await sleep(10s);  // the abort still holds: this throws at once
        steps->push_back("slept");
      };
      auto after_abort = [steps]() -> awaitable<void> {
        auto cut = co_await shielded(20ms, sleep(10s));
        steps->push_back(cut ? "value" : "elapsed");
      };
      co_await with_cleanup(body(), 1s, std::move(after_abort));
    });
    (void)co_await entered.second.recv();
    task.abort();  // while the first step runs
    auto outcome = co_await task.join();
    EXPECT_TRUE(outcome.aborted()) << outcome.failure;
    EXPECT_EQ(*steps, (std::vector<std::string>{"finished", "value 7", "elapsed"}));
  }());
}

// with_cleanup hands the body's value or exception on after the clean-up ran.
TEST_F(CleanupTest, WithCleanupPassesTheBodysResultOn) {
  rt.block_on([&]() -> awaitable<void> {
    auto cleanups = std::make_shared<int>(0);
    auto count = [cleanups]() -> awaitable<void> {
      ++*cleanups;
      co_return;
    };
    auto body = []() -> awaitable<int> { co_return 5; };
    EXPECT_EQ(co_await with_cleanup(body(), 1s, count), 5);
    auto failing = []() -> awaitable<int> {
      throw std::runtime_error("turn failed");
      co_return 0;
    };
    std::string seen;
    try {
      (void)co_await with_cleanup(failing(), 1s, count);
    } catch (const std::runtime_error& e) {
      seen = e.what();
    }
    EXPECT_EQ(seen, "turn failed");
    EXPECT_EQ(*cleanups, 2);
  }());
}

// A task on its way out that spawns another (as a clean-up that hands work on might) does not
// hold the shutdown up: once the runtime is closing, new tasks are aborted as they register.
TEST(RuntimeShutdownTest, TasksSpawnedWhileShuttingDownAreAbortedToo) {
  Runtime::Options options = test::small_runtime();
  options.shutdown_grace = 2s;
  Runtime rt(options);
  auto ex = rt.executor();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto late_ran = std::make_shared<std::atomic<bool>>(false);
  (void)spawn(ex, [ex, started, late_ran]() -> awaitable<void> {
    try {
      started->store(true);
      co_await sleep(10s);
    } catch (...) {
      (void)spawn(ex, [late_ran]() -> awaitable<void> {
        late_ran->store(true);
        co_await sleep(10s);
      });
      throw;
    }
  });
  while (!started->load()) std::this_thread::yield();
  EXPECT_TRUE(rt.shutdown());
  EXPECT_FALSE(late_ran->load());
}

// A clean-up that outlasts the grace: the shutdown says so, and destroying the runtime still
// destroys the task waiting for it (nothing leaks, nothing runs on a dead runtime).
TEST(RuntimeShutdownTest, AWaitStillSuspendedWhenTheRuntimeGoesIsDestroyedWithIt) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto [outside, never_sent] = unbounded_channel<int>();  // the sender outlives the runtime
  auto reply = std::make_shared<Receiver<int>>(std::move(never_sent));
  {
    Runtime::Options options = test::small_runtime();
    options.shutdown_grace = 50ms;
    Runtime rt(options);
    (void)spawn(rt.executor(), [ended, started, reply]() -> awaitable<void> {
      EndCounter counter{ended};
      auto slow_close = [reply]() -> awaitable<void> { (void)co_await reply->recv(); };
      started->store(true);
      co_await with_cleanup(sleep(1h), 1h, std::move(slow_close));
    });
    while (!started->load()) std::this_thread::yield();
    EXPECT_FALSE(rt.shutdown());  // aborted, the task stays in its clean-up past the grace
    EXPECT_EQ(ended->load(), 0);
  }
  EXPECT_EQ(ended->load(), 1);
}

// Shutdown with tasks in every kind of wait the kit offers, a flooded consumer and a task in the
// middle of its clean-up among them: every task ends within the grace.
TEST(RuntimeShutdownTest, ShutdownWithTasksInEveryKindOfWaitEndsWithinItsGrace) {
  Runtime::Options options = test::small_runtime();
  options.shutdown_grace = 5s;  // generous; the shutdown takes tens of milliseconds
  Runtime rt(options);
  auto ex = rt.executor();
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto cleaned = std::make_shared<std::atomic<int>>(0);
  auto waiting = std::make_shared<std::atomic<int>>(0);

  // Each wait has sources of its own; none of them becomes ready on its own.
  std::vector<UnboundedSender<int>> keep_open;
  auto quiet = [&keep_open]() {
    auto [tx, rx] = unbounded_channel<int>();
    keep_open.push_back(std::move(tx));
    return std::make_shared<Receiver<int>>(std::move(rx));
  };
  auto flooded = [&keep_open]() {
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 200000; ++i) (void)tx.send(i);  // seconds of work at 20 us an item
    keep_open.push_back(std::move(tx));
    return std::make_shared<Receiver<int>>(std::move(rx));
  };
  auto full = channel<int>(1);
  ASSERT_TRUE(full.first.try_send(0));
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);  // standard input nobody types into
  auto opened = read_fd_lines(ex, input[0], default_stdin_options());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto typed = std::make_shared<StreamReader<LineResult>>(std::move(*opened));
  auto reply = oneshot<int>();
  auto reply_rx = std::make_shared<OneshotReceiver<int>>(std::move(reply.second));
  auto caller = std::make_shared<OneshotSender<int>>(std::move(reply.first));
  auto shutdown_signal = watch<bool>(false);
  auto events = broadcast<int>(4);
  auto gate = std::make_shared<Semaphore>(0);
  auto notify = std::make_shared<Notify>();
  CancellationToken token;
  auto never = spawn(ex, []() -> awaitable<void> { co_await sleep(1h); });

  using Body = std::function<awaitable<void>()>;
  std::vector<std::pair<const char*, Body>> kinds = {
      {"receive", [rx = quiet()]() -> awaitable<void> { (void)co_await rx->recv(); }},
      {"send to a full channel",
       [tx = full.first]() mutable -> awaitable<void> { (void)co_await tx.send(1); }},
      {"reserve", [tx = full.first]() mutable -> awaitable<void> { (void)co_await tx.reserve(); }},
      {"send with a limit",
       [tx = full.first]() mutable -> awaitable<void> { (void)co_await tx.send_timeout(1, 1h); }},
      {"one-shot reply", [=]() -> awaitable<void> { (void)co_await reply_rx->recv(); }},
      {"caller gone", [=]() -> awaitable<void> { (void)co_await caller->closed(); }},
      {"watch",
       [rx = shutdown_signal.second]() mutable -> awaitable<void> { (void)co_await rx.changed(); }},
      {"broadcast",
       [rx = std::make_shared<BroadcastReceiver<int>>(
            events.first.subscribe())]() -> awaitable<void> { (void)co_await rx->recv(); }},
      {"semaphore", [=]() -> awaitable<void> { (void)co_await gate->acquire(); }},
      {"notify", [=]() -> awaitable<void> { (void)co_await notify->notified(); }},
      {"cancellation token",
       [token]() mutable -> awaitable<void> { (void)co_await token.cancelled(); }},
      {"sleep", []() -> awaitable<void> { co_await sleep(1h); }},
      {"standard input", [typed]() -> awaitable<void> { (void)co_await typed->next(); }},
      {"time limit",
       [rx = quiet()]() -> awaitable<void> { (void)co_await with_timeout(1h, rx->recv()); }},
      {"join", [never]() mutable -> awaitable<void> { (void)co_await never.join(); }},
      {"task set",
       [ex]() -> awaitable<void> {
         TaskSet<void> set;
         set.spawn(ex, []() -> awaitable<void> { co_await sleep(1h); });
         (void)co_await set.join_next();
       }},
      {"select",
       [rx = quiet(), gate]() mutable -> awaitable<void> {
         Select select(SelectOrder::kRandom);
         auto deadline = Deadline::after(1h);
         select.add(*rx);
         select.add(deadline);
         select.add(*gate);
         (void)co_await select.wait();
       }},
      {"blocking work",
       []() -> awaitable<void> {
         auto work = [] { std::this_thread::sleep_for(20ms); };
         co_await spawn_blocking(std::move(work));
         co_await sleep(1h);
       }},
      {"flooded consumer",
       [rx = flooded()]() -> awaitable<void> {
         for (;;) {
           auto item = co_await rx->recv();
           if (!item) break;
           test::busy_for(20us);
         }
       }},
      {"flooded select",
       [rx = flooded(), other = quiet()]() mutable -> awaitable<void> {
         for (;;) {
           Select select;
           auto item = select.add_values(*rx);
           select.add(*other);
           auto fired = co_await select.wait();
           if (fired == item) (void)select.take(item);
           test::busy_for(20us);
         }
       }},
      {"cleaning up",
       [=]() -> awaitable<void> {
         auto close = [cleaned]() -> awaitable<void> {
           co_await sleep(50ms);
           cleaned->fetch_add(1);
         };
         co_await with_cleanup(sleep(1h), 2s, std::move(close));
       }},
  };
  for (auto& [name, body] : kinds) {
    (void)spawn(ex, [body, ended, waiting]() -> awaitable<void> {
      EndCounter counter{ended};
      waiting->fetch_add(1);
      co_await body();
    });
  }
  const int tasks = static_cast<int>(kinds.size());
  // Each task counts itself right before its wait.
  while (waiting->load() < tasks) std::this_thread::yield();

  EXPECT_TRUE(rt.shutdown());
  EXPECT_EQ(ended->load(), tasks);
  EXPECT_EQ(cleaned->load(), 1);
  ::close(input[0]);
  ::close(input[1]);
}

// The main task of `block_on` is a task like any other: a shutdown from another thread (a
// signal watcher's, say) ends it, and `block_on` returns instead of blocking for ever.
TEST(RuntimeShutdownTest, AShutdownFromAnotherThreadEndsBlockOn) {
  Runtime rt(test::small_runtime());
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto blocked = std::async(std::launch::async, [&rt, started] {
    return rt.block_on([](std::shared_ptr<std::atomic<bool>> flag) -> awaitable<int> {
      flag->store(true);
      co_await sleep(1h);
      co_return 1;
    }(started));
  });
  while (!started->load()) std::this_thread::yield();
  EXPECT_TRUE(rt.shutdown());
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready) << "block_on still blocked";
  try {
    (void)blocked.get();
    ADD_FAILURE() << "block_on returned a value";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
}

// Handles kept beside a runtime (as members, in any order) may outlive it: they become inert.
// Under ASan a handle that still reached into the destroyed runtime is a use-after-free.
TEST(RuntimeShutdownTest, HandlesThatOutliveTheirRuntimeAreInert) {
  std::optional<JoinHandle<void>> running;   // a task still waiting when the runtime goes
  std::optional<JoinHandle<int>> finished;   // a task that ended, outcome not taken
  std::optional<AbortHandle> abort_running;
  std::optional<TaskSet<void>> set;
  std::optional<StreamReader<int>> reader;
  {
    Runtime rt(test::small_runtime());
    auto ex = rt.executor();
    running.emplace(spawn(ex, []() -> awaitable<void> { co_await sleep(1h); }));
    abort_running.emplace(running->abort_handle());
    finished.emplace(spawn(ex, []() -> awaitable<int> { co_return 7; }));
    set.emplace();
    (void)set->spawn(ex, []() -> awaitable<void> { co_await sleep(1h); });
    reader.emplace(spawn_reader<int>(ex, 1, []() -> awaitable<std::optional<int>> {
      co_await sleep(1h);
      co_return std::nullopt;
    }));
    rt.block_on([&]() -> awaitable<void> {
      auto outcome = co_await finished->join();
      EXPECT_EQ(outcome.value, 7);
    }());
  }
  abort_running->abort();
  running->abort();
  set->abort_all();
  reader.reset();
  set.reset();
  running.reset();
  abort_running.reset();
  finished.reset();
}

// A reader's end says why: its stream ended, its read threw, or the reader was aborted.
TEST(RuntimeShutdownTest, AStreamReaderSaysWhyItEnded) {
  Runtime rt(test::small_runtime());
  auto ex = rt.executor();
  auto ended = spawn_reader<int>(ex, 1, []() -> awaitable<std::optional<int>> {
    co_return std::nullopt;
  });
  auto threw = spawn_reader<int>(ex, 1, []() -> awaitable<std::optional<int>> {
    throw std::runtime_error("read failed");
    co_return std::nullopt;
  });
  auto aborted = spawn_reader<int>(ex, 1, []() -> awaitable<std::optional<int>> {
    co_await sleep(1h);
    co_return std::nullopt;
  });
  EXPECT_FALSE(aborted.end_reason().has_value());
  rt.block_on([&]() -> awaitable<void> {
    EXPECT_FALSE((co_await ended.next()).has_value());
    EXPECT_FALSE((co_await threw.next()).has_value());
  }());
  ASSERT_TRUE(ended.end_reason().has_value());
  EXPECT_EQ(ended.end_reason()->kind, ReaderEnd::Kind::kEnded);
  ASSERT_TRUE(threw.end_reason().has_value());
  EXPECT_EQ(threw.end_reason()->kind, ReaderEnd::Kind::kFailed);
  EXPECT_EQ(threw.end_reason()->failure, "read failed");
  EXPECT_TRUE(rt.shutdown());
  ASSERT_TRUE(aborted.end_reason().has_value());
  EXPECT_EQ(aborted.end_reason()->kind, ReaderEnd::Kind::kAborted);
}

}  // namespace
}  // namespace tavrel::runtime
