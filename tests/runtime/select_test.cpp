#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "kit_fixture.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

namespace tavrel::runtime {
namespace {

using namespace std::chrono_literals;

class SelectTest : public ::testing::Test {
 protected:
  Runtime rt{test::small_runtime()};
};

// Both sources always ready: priority order always takes the first; random order takes both.
TEST_F(SelectTest, PriorityTakesTheFirstReadyBranchAndRandomOrderTakesEach) {
  rt.block_on([&]() -> awaitable<void> {
    auto first = unbounded_channel<int>();
    auto second = unbounded_channel<int>();
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(first.first.send(i));
      EXPECT_TRUE(second.first.send(i));
    }
    for (int i = 0; i < 50; ++i) {
      Select select(SelectOrder::kPriority);
      auto a = select.add(first.second);
      select.add(second.second);
      auto fired = co_await select.wait();
      CO_ASSERT(fired == a);
      EXPECT_EQ(select.take(a), std::optional<int>(i));
    }
    EXPECT_EQ(second.second.len(), 200u);  // nothing taken from the losing branch

    int wins[2] = {0, 0};
    for (int i = 0; i < 100; ++i) {
      Select select(SelectOrder::kRandom);
      auto a = select.add(first.second);
      auto b = select.add(second.second);
      auto fired = co_await select.wait();
      if (fired == a) {
        ++wins[0];
        (void)select.take(a);
      } else {
        CO_ASSERT(fired == b);
        ++wins[1];
        (void)select.take(b);
      }
    }
    EXPECT_GT(wins[0], 10);
    EXPECT_GT(wins[1], 10);
    EXPECT_EQ(first.second.len() + second.second.len(), 250u);
  }());
}

// A value branch whose source has ended is left out for the rest of the wait; an empty task set
// is never ready; an absent branch never fires; a wait whose branches are all left out says so.
TEST_F(SelectTest, EndedEmptyAndAbsentBranchesDoNotFire) {
  rt.block_on([&]() -> awaitable<void> {
    auto closed = unbounded_channel<int>();
    { auto gone = std::move(closed.first); }
    auto no_reply = oneshot<int>();
    { auto gone = std::move(no_reply.first); }
    auto ready = unbounded_channel<int>();
    EXPECT_TRUE(ready.first.send(5));
    TaskSet<int> tasks;  // empty: nothing to report, so never ready
    auto probe = unbounded_channel<int>();
    Receiver<int>* no_source = nullptr;

    Select select(SelectOrder::kPriority);
    auto c = select.add_values(closed.second);
    auto o = select.add_values(no_reply.second);
    auto absent = select.add(no_source);
    auto skipped = select.add_if(false, probe.second);
    auto skipped_values = select.add_values_if(false, probe.second);
    auto t = select.add(tasks);
    auto r = select.add_values(ready.second);
    EXPECT_TRUE(absent.absent());
    EXPECT_TRUE(skipped.absent());
    EXPECT_TRUE(skipped_values.absent());
    auto fired = co_await select.wait();
    CO_ASSERT(fired == r);
    EXPECT_FALSE(select.try_take(c).has_value());
    EXPECT_FALSE(select.try_take(o).has_value());
    EXPECT_FALSE(select.try_take(t).has_value());
    EXPECT_EQ(select.take(r), 5);

    // The set alone, and every value branch ended: an empty set does not end the wait.
    Select only_the_set;
    only_the_set.add(tasks);
    auto nothing = co_await with_timeout(10ms, only_the_set.wait());
    EXPECT_FALSE(nothing.has_value());

    Select nothing_left;
    nothing_left.add_values(closed.second);
    nothing_left.add(no_source);
    EXPECT_EQ(co_await nothing_left.wait(), Select::kNone);
    // The ends were not consumed: the channel still reports its end.
    EXPECT_EQ(co_await closed.second.recv(), std::nullopt);
  }());
}

// A wait whose previous item was not taken fails loudly and leaves the item in place; a unit
// item (a deadline) needs no take.
TEST_F(SelectTest, AnItemNotTakenBeforeTheNextWaitIsNeitherLostNorSilent) {
  rt.block_on([&]() -> awaitable<void> {
    auto [tx, rx] = unbounded_channel<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
    Select select;
    auto items = select.add_values(rx);
    CO_ASSERT(co_await select.wait() == items);
    bool refused = false;
    try {
      (void)co_await select.wait();
    } catch (const std::logic_error&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(select.take(items), 1);
    CO_ASSERT(co_await select.wait() == items);
    EXPECT_EQ(select.take(items), 2);

    auto due = Deadline(Clock::now());
    Select timers;
    auto d = timers.add(due);
    CO_ASSERT(co_await timers.wait() == d);
    CO_ASSERT(co_await timers.wait() == d);  // nothing to take from a deadline
  }());
}

// A task waiting in a Select over sources that are always ready still takes its abort.
TEST_F(SelectTest, AWaitOnAlwaysReadySourcesStillTakesItsAbort) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 200000; ++i) ASSERT_TRUE(tx.send(i));
  auto source = std::make_shared<Receiver<int>>(std::move(rx));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto handled = std::make_shared<std::atomic<int>>(0);
  auto loop = spawn(rt.executor(), [source, stop, handled]() -> awaitable<void> {
    auto quiet = unbounded_channel<int>();
    while (!stop->load()) {
      Select select(SelectOrder::kRandom);
      auto items = select.add_values(*source);
      select.add(quiet.second);
      auto fired = co_await select.wait();
      if (fired == items) (void)select.take(items);
      test::busy_for(20us);
      handled->fetch_add(1);
    }
  });
  rt.block_on([&]() -> awaitable<void> {
    while (handled->load() < 100) co_await sleep(1ms);
    loop.abort();
    auto outcome = co_await with_timeout(1s, loop.join());  // generous; about 1.3 ms of work
    stop->store(true);
    CO_ASSERT(outcome.has_value());
    EXPECT_TRUE(outcome->aborted());
  }());
}

TEST_F(SelectTest, TimersOneshotsAndWatchesFireAlongsideChannels) {
  rt.block_on([&]() -> awaitable<void> {
    auto quiet = unbounded_channel<int>();
    auto reply = oneshot<std::string>();
    auto shutdown = watch<bool>(false);
    auto typing = Interval::after_period(3ms);
    {
      Select select(SelectOrder::kRandom);
      select.add(quiet.second);
      select.add(shutdown.second);
      auto tick = select.add(typing);
      auto fired = co_await select.wait();
      EXPECT_TRUE(fired == tick);
    }
    shutdown.first.send_replace(true);
    EXPECT_TRUE(reply.first.send("done"));
    {
      Select select(SelectOrder::kPriority);
      select.add(quiet.second);
      auto answered = select.add(reply.second);
      select.add(shutdown.second);
      CO_ASSERT(co_await select.wait() == answered);
      EXPECT_EQ(select.take(answered).value(), "done");
    }
    {
      Select select(SelectOrder::kPriority);
      select.add(quiet.second);
      auto stop = select.add(shutdown.second);
      CO_ASSERT(co_await select.wait() == stop);
      EXPECT_TRUE(select.take(stop).has_value());
      EXPECT_TRUE(shutdown.second.borrow());
    }
  }());
}

// A source made of two channels examined in order, as a caller composes one: items handed back
// come before fresh ones, and a wait pending on both is woken by either.
struct HandedBackFirst {
  Receiver<int>* handed_back;
  Receiver<int>* fresh;
  std::optional<std::optional<int>> poll(PollContext& cx) {
    if (auto item = handed_back->poll(cx); item && *item) return item;
    return fresh->poll(cx);
  }
};

TEST_F(SelectTest, ComposedSourceKeepsItsInnerOrderAndWakesOnEither) {
  rt.block_on([&]() -> awaitable<void> {
    auto handed_back = unbounded_channel<int>();
    auto fresh = unbounded_channel<int>();
    HandedBackFirst source{&handed_back.second, &fresh.second};
    EXPECT_TRUE(fresh.first.send(1));
    EXPECT_TRUE(handed_back.first.send(2));
    EXPECT_EQ(co_await next(source), std::optional<int>(2));
    EXPECT_EQ(co_await next(source), std::optional<int>(1));

    Select select;
    auto events = select.add(source);
    std::thread sender([tx = fresh.first]() mutable { (void)tx.send(3); });
    auto fired = co_await select.wait();
    sender.join();
    CO_ASSERT(fired == events);
    EXPECT_EQ(select.take(events), std::optional<int>(3));
  }());
}

// An item and a timer ready at the same moment: whichever the wait settles on, the item is
// taken exactly once, either by this wait or by the next receive.
TEST_F(SelectTest, ItemReadyTogetherWithATimerIsTakenExactlyOnce) {
  struct Case {
    const char* name;
    SelectOrder order;
    bool timer_first;
  };
  const Case cases[] = {
      {"timer examined first", SelectOrder::kPriority, true},
      {"channel examined first", SelectOrder::kPriority, false},
      {"random order", SelectOrder::kRandom, true},
  };
  rt.block_on([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto [tx, rx] = unbounded_channel<int>();
      int by_wait = 0, by_timer = 0;
      for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(tx.send(i));
        auto due = Deadline(Clock::now());
        Select select(c.order);
        auto t = c.timer_first ? select.add(due) : Branch<std::monostate>();
        auto r = select.add(rx);
        auto t2 = c.timer_first ? Branch<std::monostate>() : select.add(due);
        co_await select.wait();
        if (select.fired() == r) {
          ++by_wait;
          EXPECT_EQ(select.take(r), std::optional<int>(i)) << c.name;
        } else {
          CO_ASSERT(select.fired() == t || select.fired() == t2);
          ++by_timer;
          EXPECT_EQ(rx.try_recv().value(), i) << c.name;
        }
        EXPECT_EQ(rx.len(), 0u) << c.name;
      }
      if (c.order == SelectOrder::kPriority) {
        EXPECT_EQ(c.timer_first ? by_timer : by_wait, 100) << c.name;
      } else {
        EXPECT_GT(by_wait, 0) << c.name;
        EXPECT_GT(by_timer, 0) << c.name;
      }
    }
    // A time limit that has already passed around a receive whose item is already there: the
    // receive either hands the item over or leaves it in the channel.
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(tx.send(i));
      auto got = co_await with_timeout(Clock::duration::zero(), rx.recv());
      if (got) {
        EXPECT_EQ(*got, std::optional<int>(i));
      } else {
        EXPECT_EQ(rx.try_recv().value(), i);
      }
      EXPECT_EQ(rx.len(), 0u);
    }
  }());
}

// A task aborted while it waits in a Select takes nothing from any source.
TEST_F(SelectTest, AbortedWaitTakesNoItem) {
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto channel = unbounded_channel<int>();
    auto rx = std::make_shared<Receiver<int>>(std::move(channel.second));
    auto started = unbounded_channel<int>();
    auto waiter = spawn(ex, owned([rx, ready = started.first]() mutable -> awaitable<int> {
                          Select select;
                          auto b = select.add(*rx);
                          auto timer = Deadline::after(10s);
                          select.add(timer);
                          (void)ready.send(1);
                          co_await select.wait();
                          co_return select.take(b).value_or(-1);
                        }));
    (void)co_await started.second.recv();
    waiter.abort();
    auto outcome = co_await waiter.join();
    EXPECT_TRUE(outcome.aborted());
    EXPECT_TRUE(channel.first.send(3));
    EXPECT_EQ(rx->try_recv().value(), 3);
  }());
}

// The hard case: producers on other threads feed two channels while the consumer's waits keep
// losing races to timers that are due at the same moment and are cut off by time limits
// mid-wait. Every item must arrive exactly once and in per-producer order.
TEST_F(SelectTest, NoItemIsLostWhenReceivesLoseRacesToTimersOrCancellation) {
  constexpr int kProducers = 4;
  constexpr int kItems = 1500;
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto bounded = channel<std::pair<int, int>>(2);
    auto unbounded = unbounded_channel<std::pair<int, int>>();
    TaskSet<void> producers;
    for (int p = 0; p < kProducers; ++p) {
      if (p % 2 == 0) {
        producers.spawn(
            ex, owned([p, tx = bounded.first]() mutable -> awaitable<void> {
              for (int i = 0; i < kItems; ++i) {
                if (!co_await tx.send({p, i})) throw std::runtime_error("send failed");
                co_await sleep(300us);  // slower than the consumer, which then often waits
              }
            }));
      } else {
        producers.spawn(ex, owned([p, tx = unbounded.first]() mutable -> awaitable<void> {
                          for (int i = 0; i < kItems; ++i) {
                            if (!tx.send({p, i})) throw std::runtime_error("send failed");
                            co_await sleep(300us);
                          }
                        }));
      }
    }
    { auto drop = std::move(bounded.first); }
    { auto drop = std::move(unbounded.first); }

    std::mt19937 rng(12345);
    std::vector<int> next(kProducers, 0);
    int received = 0, timer_wins = 0, cut_off = 0, cut_tries = 0;
    bool bounded_open = true, unbounded_open = true;
    auto record = [&](const std::optional<std::pair<int, int>>& item, bool& open) {
      if (!item) {
        open = false;
        return;
      }
      auto [p, i] = *item;
      EXPECT_EQ(next[p], i) << "producer " << p;
      next[p] = i + 1;
      ++received;
    };
    while (bounded_open || unbounded_open) {
      const bool priority = rng() % 2 == 0;
      Select select(priority ? SelectOrder::kPriority : SelectOrder::kRandom);
      // A timer that comes due about when items do, or a time limit that cuts the wait off.
      const bool cut = rng() % 3 == 0;
      auto timer = Deadline(Clock::now() + std::chrono::microseconds(rng() % 40));
      auto t = select.add_if(!cut, timer);
      auto a = select.add_if(bounded_open, bounded.second);
      auto b = select.add_if(unbounded_open, unbounded.second);
      if (cut) {
        ++cut_tries;
        auto limit = std::chrono::microseconds(rng() % 200);
        auto fired = co_await with_timeout(limit, select.wait());
        if (!fired) {
          ++cut_off;
          continue;
        }
      } else {
        co_await select.wait();
      }
      if (select.fired() == t) {
        ++timer_wins;
      } else if (select.fired() == a) {
        record(select.take(a), bounded_open);
      } else {
        CO_ASSERT(select.fired() == b);
        record(select.take(b), unbounded_open);
      }
    }
    EXPECT_EQ(received, kProducers * kItems);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kItems);
    // The races did happen (how often depends on the machine's load).
    EXPECT_GT(timer_wins + cut_off, 0) << cut_tries << " waits under a time limit";
    for (;;) {
      auto end = co_await producers.join_next();
      if (!end) break;
      EXPECT_TRUE(end->outcome.finished()) << end->outcome.failure;
    }
  }());
}

}  // namespace
}  // namespace tavrel::runtime
