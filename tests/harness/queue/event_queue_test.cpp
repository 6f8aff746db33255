// Intake, batching, in-flight deadlines and settling of the event queue.
#include "queue/event_queue.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "queue_fixture.hpp"

namespace tavrel::queue::test {
namespace {

using Lines = std::vector<std::string>;

// A channel's queue holds at most 500 events. The next push still succeeds and evicts the oldest,
// so e0 goes and new is last.
TEST_F(QueueTest, AFullQueueDropsItsOldestEventAndKeepsTheNewOne) {
  auto q = make_queue();
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(q.push(event("e" + std::to_string(i))));
  EXPECT_TRUE(rendered(sink_).empty());
  EXPECT_TRUE(q.push(event("new")));
  auto view = q.inspect(kChannelA);
  ASSERT_EQ(view.queued.size(), 500u);
  EXPECT_EQ(name_of(view.queued.front().id), "e1");
  EXPECT_EQ(name_of(view.queued.back().id), "new");
  const Lines first{
      " WARN tavrel_acp::queue: queue depth cap reached — dropped oldest event "
      "channel_id=\"" +
      kA + "\" limit=500"};
  EXPECT_EQ(rendered(sink_), first);

  // Whoever posts can make every push drop one: later drops within the interval are counted, and
  // the count is written once the interval has ended.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.push(event("more" + std::to_string(i))));
  // Nothing is written at 59s. At 60s, flush_due_logs writes one summary line counting the 100
  // later drops.
  advance(59s);
  q.flush_due_logs();
  EXPECT_EQ(rendered(sink_), first);
  advance(1s);
  q.flush_due_logs();
  Lines counted = first;
  counted.push_back(
      " WARN tavrel_acp::queue: repeated 100 more time(s) within 60s: queue depth cap reached — "
      "dropped oldest event");
  EXPECT_EQ(rendered(sink_), counted);
}

// In drop mode, a push for a channel with a batch in flight returns false, queues nothing and logs
// at DEBUG. Queue mode keeps the event without logging.
TEST_F(QueueTest, DropModeDiscardsEventsForAChannelInFlight) {
  struct Case {
    config::DedupMode mode;
    bool queued;
    Lines logs;
  };
  const std::vector<Case> cases = {
      {config::DedupMode::Drop,
       false,
       {"DEBUG tavrel_acp::queue: dropping event for in-flight channel (drop mode) channel_id=\"" +
        kA + "\""}},
      {config::DedupMode::Queue, true, {}},
  };
  for (const auto& c : cases) {
    auto q = make_queue(c.mode);
    ASSERT_TRUE(q.push(event("a")));
    ASSERT_TRUE(q.flush_next());
    // Clears the log so only the second push's output is compared.
    sink_.clear();
    EXPECT_EQ(q.push(event("b")), c.queued);
    EXPECT_EQ(q.is_queued(kChannelA, hex_id("b")), c.queued);
    EXPECT_EQ(rendered(sink_), c.logs);
    // Another channel is not in flight: drop mode queues its events.
    EXPECT_TRUE(q.push(event("c", 1, kChannelB)));
  }
}

// flush_next serves the channel whose event was queued earliest: B, pushed one second before A's.
// Within a batch, events are sorted by creation time, and ties keep queue order.
TEST_F(QueueTest, TheChannelQueuedFirstIsServedFirstAndBatchesAreSortedByCreation) {
  auto q = make_queue();
  // Channel B's event was queued first, channel A's were created earlier.
  q.push(event("b1", 1700000500, kChannelB));
  advance(1s);
  q.push(event("a1", 1700000300));
  q.push(event("a2", 1700000100));
  q.push(event("a3", 1700000300));  // same second as a1: keeps its queue place after a1
  auto first = q.flush_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->channel, kChannelB);
  auto second = q.flush_next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->channel, kChannelA);
  EXPECT_EQ(names(second->events), (Lines{"a2", "a1", "a3"}));
  // a1 was pushed after the advance, so its queued_at is the current fixture time.
  EXPECT_EQ(second->events[1].queued_at, now());
  EXPECT_EQ(second->events[0].prompt_tag, "tag");
  // A plain batch has no interrupted events and no steer value.
  EXPECT_TRUE(second->interrupted.empty());
  EXPECT_FALSE(second->steer);
  // Both channels are in flight, so nothing more leaves.
  EXPECT_FALSE(q.flush_next());
}

// Each flush takes at most 50 events and marks the channel in flight with the dispatched count and
// a deadline of now plus kDefaultInFlightTtl. The channel gets nothing more until mark_complete
// names the batch's generation.
TEST_F(QueueTest, AChannelInFlightGetsNoSecondBatchUntilSettled) {
  auto q = make_queue();
  for (int i = 0; i < 120; ++i) {
    // Created in reverse order: each batch is its 50 oldest queued events, sorted by creation.
    q.push(event("e" + std::to_string(i), 1700001000 - static_cast<std::uint64_t>(i)));
  }
  auto expect_batch = [&](int from, int to) {
    auto batch = q.flush_next();
    ASSERT_TRUE(batch);
    Lines want;
    // Batches are the 50 earliest-queued events; created in reverse, e(to-1) is the oldest created
    // and comes first.
    for (int i = to - 1; i >= from; --i) want.push_back("e" + std::to_string(i));
    EXPECT_EQ(names(batch->events), want);
    auto view = q.inspect(kChannelA);
    ASSERT_TRUE(view.in_flight);
    EXPECT_EQ(view.in_flight->dispatched, static_cast<std::uint64_t>(to - from));
    EXPECT_EQ(view.in_flight->deadline, now() + kDefaultInFlightTtl);
    EXPECT_FALSE(q.flush_next());
    EXPECT_FALSE(q.has_flushable_work());
    // has_work still counts the queued remainder while has_flushable_work is false, because the
    // only channel is in flight.
    EXPECT_EQ(q.has_work(), to < 120);
    q.mark_complete(kChannelA, batch->generation);
  };
  expect_batch(0, 50);
  expect_batch(50, 100);
  expect_batch(100, 120);
  EXPECT_FALSE(q.has_work());
  EXPECT_TRUE(q.inspect(kChannelA).empty());
  EXPECT_TRUE(rendered(sink_).empty());
}

// mark_separate tags a queued event with a key, and the batch follows its front. An unmarked front
// takes only unmarked events, a marked one only events with its key. A waiting interrupted request
// takes the unmarked events and is reported in interrupted; with none available, it goes out alone
// as the events.
TEST_F(QueueTest, SeparateMarksKeepEventsApart) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> queue;  // name, mark ("" for none)
    bool interrupted;                                        // an interrupted request waits
    Lines first_events;
    Lines first_interrupted;
    Lines left_queued;
    Lines second_events;
  };
  const std::vector<Case> cases = {
      {"unmarked front: unmarked events only",
       {{"a", ""}, {"b", "K"}, {"c", ""}, {"d", "K"}},
       false,
       {"a", "c"},
       {},
       {"b", "d"},
       {"b", "d"}},
      {"marked front: only events of its key",
       {{"a", "K"}, {"b", ""}, {"c", "L"}, {"d", "K"}},
       false,
       {"a", "d"},
       {},
       {"b", "c"},
       {"b"}},
      {"an interrupted request takes the unmarked events",
       {{"a", "K"}, {"b", ""}},
       true,
       {"b"},
       {"i"},
       {"a"},
       {"a"}},
      {"only marked events and an interrupted request: the request alone",
       {{"a", "K"}, {"b", "K"}},
       true,
       {"i"},
       {},
       {"a", "b"},
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto q = make_queue();
    if (c.interrupted) {
      FlushBatch cut;
      cut.channel = kChannelA;
      cut.events.push_back(BatchEvent{event("i").event, "tag", now()});
      // The second argument reappears as the served batch's steer value.
      q.requeue_as_cancelled(std::move(cut), true);
    }
    // Events are pushed unmarked, then marked by id, so marks apply to events already queued.
    for (const auto& [name, mark] : c.queue) q.push(event(name));
    for (const auto& [name, mark] : c.queue) {
      if (!mark.empty()) q.mark_separate(kChannelA, hex_id(name), mark);
    }
    auto first = q.flush_next();
    ASSERT_TRUE(first) << c.what;
    EXPECT_EQ(names(first->events), c.first_events) << c.what;
    EXPECT_EQ(names(first->interrupted), c.first_interrupted) << c.what;
    EXPECT_EQ(first->steer, c.interrupted ? std::optional<bool>(true) : std::nullopt) << c.what;
    auto view = q.inspect(kChannelA);
    EXPECT_EQ(queued_names(view), c.left_queued) << c.what;
    // dispatched counts only the events field, not interrupted ones.
    EXPECT_EQ(view.in_flight->dispatched, c.first_events.size()) << c.what;
    // Taken events lose their marks; waiting ones keep them.
    for (const auto& name : c.first_events) {
      EXPECT_FALSE(view.separate_marks.contains(hex_id(name))) << c.what;
    }
    q.mark_complete(kChannelA, first->generation);
    auto second = q.flush_next();
    ASSERT_TRUE(second) << c.what;
    EXPECT_EQ(names(second->events), c.second_events) << c.what;
  }
}

// After a back-off, a and b wait in that order. A cancelled request requeued afterwards is still
// flushable and is served alone with steer false, leaving a and b queued.
TEST_F(QueueTest, AnInterruptedRequestIsServedOnItsOwnEvenInBackOff) {
  auto q = make_queue();
  q.push(event("a"));
  auto batch = q.flush_next();
  ASSERT_TRUE(batch);
  q.push(event("b"));
  // Kept before the move so the channel can still be settled afterwards.
  const auto generation = batch->generation;
  ASSERT_FALSE(q.requeue(std::move(*batch)));  // back-off for the channel's queue
  q.mark_complete(kChannelA, generation);
  FlushBatch cut;
  cut.channel = kChannelA;
  cut.events.push_back(BatchEvent{event("i").event, "tag", now()});
  q.requeue_as_cancelled(std::move(cut), false);
  EXPECT_TRUE(q.has_flushable_work());
  auto served = q.flush_next();
  ASSERT_TRUE(served);
  EXPECT_EQ(names(served->events), Lines{"i"});
  EXPECT_TRUE(served->interrupted.empty());
  EXPECT_EQ(served->steer, false);
  EXPECT_EQ(q.inspect(kChannelA).in_flight->dispatched, 1u);
  EXPECT_EQ(queued_names(q.inspect(kChannelA)), (Lines{"a", "b"}));
}

TEST_F(QueueTest, WorkCountsQueuedAndWithheldEventsNotInterruptedOnes) {
  auto q = make_queue();
  FlushBatch cut;
  cut.channel = kChannelA;
  cut.events.push_back(BatchEvent{event("i").event, "tag", now()});
  q.requeue_as_cancelled(std::move(cut), true);
  // An interrupted request alone is flushable but not counted by has_work; queued events are.
  EXPECT_FALSE(q.has_work());
  EXPECT_TRUE(q.has_flushable_work());
  q.push(event("z", 1, kChannelB));
  EXPECT_TRUE(q.is_queued(kChannelB, hex_id("z")));
  EXPECT_FALSE(q.is_queued(kChannelA, hex_id("z")));
  EXPECT_FALSE(q.is_queued(kChannelA, hex_id("i")));
  // Ids are compared as lower-case text ("z" is 0x7a).
  std::string upper = hex_id("z");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, hex_id("z"));
  EXPECT_FALSE(q.is_queued(kChannelB, upper));
  // A shortened id matches nothing; the whole id is compared.
  EXPECT_FALSE(q.is_queued(kChannelB, hex_id("z").substr(1)));
  EXPECT_TRUE(q.has_work());
}

// Events withheld by mark_native_steer_pending are not dispatched normally. When the deadline
// passes, the next has_flushable_work call releases the channel and logs the orphaned dispatch
// count. It also returns the withheld events to the front of the queue.
TEST_F(QueueTest, AnExpiredBatchIsReleasedAndItsWithheldEventsRecovered) {
  auto q = make_queue();
  q.set_in_flight_ttl(7300s);
  for (const char* name : {"a", "b", "c"}) q.push(event(name));
  auto batch = q.flush_next();
  ASSERT_TRUE(batch);
  // Mid-turn messages: two withheld for a native steer, one queued.
  q.push(event("w1"));
  q.push(event("w2"));
  q.push(event("later"));
  ASSERT_TRUE(q.mark_native_steer_pending(kChannelA, hex_id("w1")));
  ASSERT_TRUE(q.mark_native_steer_pending(kChannelA, hex_id("w2")));
  // One nanosecond before the deadline nothing expires; expiry happens exactly at it.
  advance(7300s - 1ns);
  EXPECT_FALSE(q.has_flushable_work());
  EXPECT_TRUE(rendered(sink_).empty());
  advance(1ns);
  EXPECT_TRUE(q.has_flushable_work());
  const std::string field = " channel_id=\"" + kA + "\"";
  EXPECT_EQ(rendered(sink_),
            (Lines{"ERROR tavrel_acp::queue: BUG: in-flight channel expired without mark_complete "
                   "— auto-releasing; 3 dispatched event(s) orphaned" +
                       field + " lost_events=3 deadline_secs=7300",
                   " WARN tavrel_acp::queue: in-flight expiry recovered withheld steer event(s) — "
                   "steer ack never arrived; normal dispatch will deliver" +
                       field + " recovered=2"}));
  auto view = q.inspect(kChannelA);
  EXPECT_FALSE(view.in_flight);
  EXPECT_TRUE(view.withheld.empty());
  EXPECT_EQ(queued_names(view), (Lines{"w1", "w2", "later"}));
  auto next = q.flush_next();
  ASSERT_TRUE(next);
  EXPECT_EQ(names(next->events), (Lines{"w1", "w2", "later"}));
}

// The withheld event recovered into a full queue goes to the front, and the newest queued event,
// e499, is dropped to keep 500. Three lines are logged, with the overflow warning second.
TEST_F(QueueTest, WithheldEventsRecoveredIntoAFullQueueDropTheNewest) {
  auto q = make_queue();
  q.push(event("first"));
  ASSERT_TRUE(q.flush_next());
  q.push(event("w"));
  ASSERT_TRUE(q.mark_native_steer_pending(kChannelA, hex_id("w")));
  for (int i = 0; i < 500; ++i) q.push(event("e" + std::to_string(i)));
  sink_.clear();
  advance(kDefaultInFlightTtl);
  EXPECT_TRUE(q.has_flushable_work());
  auto view = q.inspect(kChannelA);
  ASSERT_EQ(view.queued.size(), 500u);
  EXPECT_EQ(name_of(view.queued.front().id), "w");
  EXPECT_EQ(name_of(view.queued.back().id), "e498");
  auto lines = rendered(sink_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            " WARN tavrel_acp::queue: withheld-steer recovery overflow — dropped newest "
            "event to enforce cap channel_id=\"" +
                kA + "\" limit=500");
}

// A late completion of a released batch must not settle the batch dispatched after it: two
// turns would then run in one channel.
TEST_F(QueueTest, ACompletionSettlesOnlyTheBatchItNames) {
  auto q = make_queue(config::DedupMode::Drop);
  q.push(event("a"));
  auto expired = q.flush_next();
  ASSERT_TRUE(expired);
  advance(kDefaultInFlightTtl);
  EXPECT_FALSE(q.has_flushable_work());  // releases the channel
  ASSERT_TRUE(q.push(event("b")));
  auto current = q.flush_next();
  ASSERT_TRUE(current);
  EXPECT_EQ(names(current->events), Lines{"b"});
  // Each dispatch gets a new generation, which mark_complete must name.
  EXPECT_NE(current->generation, expired->generation);
  sink_.clear();

  // Completing the expired generation only logs; the newer batch stays in flight.
  q.mark_complete(kChannelA, expired->generation);
  EXPECT_EQ(rendered(sink_),
            Lines{" WARN tavrel_acp::queue: ignoring stale mark_complete — the channel's batch in "
                  "flight is a newer one channel_id=\"" +
                  kA + "\" generation=" + std::to_string(expired->generation) +
                  " in_flight_generation=" + std::to_string(current->generation)});
  // Still one turn in the channel: nothing new leaves, and drop mode still drops.
  auto view = q.inspect(kChannelA);
  ASSERT_TRUE(view.in_flight);
  EXPECT_EQ(view.in_flight->generation, current->generation);
  EXPECT_FALSE(q.push(event("c")));

  q.mark_complete(kChannelA, current->generation);
  EXPECT_FALSE(q.inspect(kChannelA).in_flight);
  sink_.clear();
  q.mark_complete(kChannelA, current->generation);  // a second completion is stale too
  EXPECT_EQ(rendered(sink_),
            Lines{" WARN tavrel_acp::queue: ignoring stale mark_complete — the channel has no "
                  "batch in flight channel_id=\"" +
                  kA + "\" generation=" + std::to_string(current->generation)});
  // With nothing in flight, drop mode queues again.
  EXPECT_TRUE(q.push(event("d")));
}

}  // namespace
}  // namespace tavrel::queue::test
