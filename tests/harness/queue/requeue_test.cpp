// Putting batches back: retries with back-off and dead letter, batches that never started,
// interrupted requests, and the housekeeping of retry state.
#include <gtest/gtest.h>

#include <algorithm>

#include "queue/event_queue.hpp"
#include "queue_fixture.hpp"

namespace tavrel::queue::test {
namespace {

using Lines = std::vector<std::string>;

// The base delay starts at 5 seconds, doubles on each attempt and stays at 300 from attempt 7 on.
// The jitter factor maps the wall clock's fraction of a second linearly onto 0.8 to 1.2; for
// example, 250 ms gives 0.8 + 0.4 × 0.25 = 0.9.
TEST(RetryDelay, BaseDoublesToItsCapAndJitterFollowsTheWallClock) {
  const std::vector<int> bases = {5, 10, 20, 40, 80, 160, 300, 300, 300, 300, 300};
  for (std::uint32_t attempt = 1; attempt <= bases.size(); ++attempt) {
    EXPECT_EQ(retry_base_delay(attempt).count(), bases[attempt - 1]) << attempt;
  }
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point wall;
    double factor;
  };
  const system_clock::time_point epoch{};
  const std::vector<Case> cases = {
      {epoch + 1'700'000'000s, 0.8},
      {epoch + 1'700'000'000s + 500ms, 1.0},
      {epoch + 1'700'000'000s + 250ms, 0.9},
      {epoch + 1'700'000'000s + 999'999'999ns, 0.8 + 0.4 * 0.999999999},
      {epoch - 1s + 500ms, 0.8},  // before the epoch
  };
  // The time half a second before the epoch gives 0.8 here, the same factor as a whole second.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(retry_jitter_factor(c.wall), c.factor);
}

// The fixture's wall clock sits half a second past a whole second, so the jitter factor is exactly
// 1 and each delay equals its base.
TEST_F(QueueTest, TenRetriesWithBackOffThenTheBatchIsDeadLettered) {
  auto q = make_queue();
  q.push(event("a"));
  q.push(event("b"));
  const std::vector<int> delays = {5, 10, 20, 40, 80, 160, 300, 300, 300, 300};
  const std::string field = "channel_id=\"" + kA + "\"";
  for (std::uint32_t attempt = 1; attempt <= 10; ++attempt) {
    auto batch = q.flush_next();
    ASSERT_TRUE(batch) << attempt;
    const auto generation = batch->generation;
    sink_.clear();
    // While retries remain, requeue returns nothing and puts the events back with a retry count
    // and a retry_after deadline.
    EXPECT_FALSE(q.requeue(std::move(*batch)));
    q.mark_complete(kChannelA, generation);  // the back-off is pending: the count stays
    const auto delay = std::chrono::seconds(delays[attempt - 1]);
    auto view = q.inspect(kChannelA);
    EXPECT_EQ(view.retry_count, attempt);
    // The deadline is measured on the monotonic clock; attempt 3, for example, gives now + 20 s.
    EXPECT_EQ(view.retry_after, now() + delay);
    EXPECT_EQ(queued_names(view), (Lines{"a", "b"}));
    EXPECT_EQ(rendered(sink_),
              Lines{" WARN tavrel_acp::queue: requeueing failed batch with backoff " + field +
                    " attempt=" + std::to_string(attempt) +
                    " max=10 delay_secs=" + std::to_string(delays[attempt - 1]) + " events=2"});
    // One nanosecond before the deadline the channel is not flushable. Reaching the deadline
    // itself releases it.
    advance(delay - 1ns);
    EXPECT_FALSE(q.has_flushable_work());
    advance(1ns);
  }
  auto batch = q.flush_next();
  ASSERT_TRUE(batch);
  sink_.clear();
  // The eleventh failure is past the maximum of 10, so requeue hands the batch back as dead letter
  // and queues nothing.
  auto dead = q.requeue(std::move(*batch));
  ASSERT_TRUE(dead);
  EXPECT_EQ(names(dead->events), (Lines{"a", "b"}));
  EXPECT_EQ(rendered(sink_), Lines{"ERROR tavrel_acp::queue: dead-lettering batch after 11 retries "
                                   "— discarding 2 events " +
                                   field + " attempt=11 events=2"});
  // Completing the dead batch's generation leaves no state behind, so inspect reports the channel
  // empty.
  q.mark_complete(kChannelA, dead->generation);
  EXPECT_TRUE(q.inspect(kChannelA).empty());
}

TEST_F(QueueTest, ATurnThatEndsAfterTheBackOffClearsTheCount) {
  auto q = make_queue();
  q.push(event("a"));
  auto batch = q.flush_next();
  auto generation = batch->generation;
  EXPECT_FALSE(q.requeue(std::move(*batch)));
  q.mark_complete(kChannelA, generation);
  advance(5s);
  batch = q.flush_next();
  ASSERT_TRUE(batch);
  EXPECT_EQ(q.inspect(kChannelA).retry_count, 1u);
  // This turn completes after the back-off deadline, unlike the call right after requeue, so the
  // retry state is cleared.
  q.mark_complete(kChannelA, batch->generation);  // finished: the back-off has passed
  auto view = q.inspect(kChannelA);
  EXPECT_FALSE(view.retry_count);
  EXPECT_FALSE(view.retry_after);
  // A later failure starts again at attempt 1.
  q.push(event("b"));
  batch = q.flush_next();
  EXPECT_FALSE(q.requeue(std::move(*batch)));
  EXPECT_EQ(q.inspect(kChannelA).retry_count, 1u);
  // With the count cleared, the next failure is attempt 1 again, with a 5-second delay.
  EXPECT_EQ(q.inspect(kChannelA).retry_after, now() + 5s);
}

TEST_F(QueueTest, TheJitterComesFromTheWallClock) {
  time_->wall = std::chrono::system_clock::time_point{} + 1'700'000'000s + 250ms;
  auto q = make_queue();
  q.push(event("a"));
  EXPECT_FALSE(q.requeue(*q.flush_next()));
  // At 250 ms past the second the factor is 0.9, so the first 5-second delay becomes 4.5 s.
  EXPECT_EQ(q.inspect(kChannelA).retry_after, now() + 4500ms);
}

// Put-back events go ahead of events pushed since the flush. With 500 allowed per channel, 50 +
// 480 = 530 is 30 over, so the 30 newest pushes, q450 to q479, are dropped with one warning each.
TEST_F(QueueTest, ABatchPutBackStandsAtTheFrontAndTheNewestOverflow) {
  struct Case {
    bool preserve;  // requeue_preserve_timestamps, else requeue
    std::string overflow;
  };
  const std::vector<Case> cases = {
      {false, "requeue overflow — dropped newest event to enforce cap"},
      {true, "requeue_preserve overflow — dropped newest event to enforce cap"},
  };
  for (const auto& c : cases) {
    auto q = make_queue();
    for (int i = 0; i < 50; ++i) q.push(event("b" + std::to_string(i)));
    auto batch = q.flush_next();
    ASSERT_TRUE(batch);
    for (int i = 0; i < 480; ++i) q.push(event("q" + std::to_string(i)));
    sink_.clear();
    if (c.preserve) {
      q.requeue_preserve_timestamps(std::move(*batch));
    } else {
      EXPECT_FALSE(q.requeue(std::move(*batch)));
    }
    auto view = q.inspect(kChannelA);
    ASSERT_EQ(view.queued.size(), 500u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(name_of(view.queued[i].id), "b" + std::to_string(i));
    EXPECT_EQ(name_of(view.queued.back().id), "q449");
    auto lines = rendered(sink_);
    const std::string warning =
        " WARN tavrel_acp::queue: " + c.overflow + " channel_id=\"" + kA + "\" limit=500";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 30) << c.overflow;
    // Plain requeue logs one back-off warning on top of the 30 overflow warnings. The
    // timestamp-preserving path logs nothing more and sets no back-off.
    EXPECT_EQ(lines.size(), c.preserve ? 30u : 31u);
    EXPECT_EQ(view.retry_after.has_value(), !c.preserve);
  }
}

// requeue_preserve_timestamps counts no retry and keeps each event's original queued time. That
// keeps channel A ahead of channel B, which was queued a second later.
TEST_F(QueueTest, ABatchThatNeverStartedKeepsItsPlace) {
  auto q = make_queue();
  q.push(event("a"));
  advance(1s);
  q.push(event("b", 1, kChannelB));
  auto batch = q.flush_next();
  ASSERT_EQ(batch->channel, kChannelA);
  const Instant first_queued = batch->events[0].queued_at;
  const auto generation = batch->generation;
  advance(1s);
  q.requeue_preserve_timestamps(std::move(*batch));
  q.mark_complete(kChannelA, generation);
  auto view = q.inspect(kChannelA);
  // The batch event's queued_at comes back as the queued entry's received_at.
  EXPECT_EQ(view.queued[0].received_at, first_queued);
  EXPECT_FALSE(view.retry_after);
  EXPECT_FALSE(view.retry_count);
  EXPECT_EQ(q.flush_next()->channel, kChannelA);  // still ahead of channel B
  // This kind of put-back logs nothing at all.
  EXPECT_TRUE(rendered(sink_).empty());
}

// A batch that re-served an interrupted request and never finished must bring the request back:
// the person who was cut off is still owed an answer.
TEST_F(QueueTest, AnInterruptedRequestReturnsWithItsBatch) {
  // Both put-back paths are run with both steer values, and each must return the interrupted
  // events together with the new batch.
  enum class Way { kRequeue, kPreserve };
  for (Way way : {Way::kRequeue, Way::kPreserve}) {
    for (bool steer : {true, false}) {
      auto q = make_queue();
      q.push(event("i1"));
      q.push(event("i2"));
      auto cut = q.flush_next();
      const auto cut_generation = cut->generation;
      // requeue_as_cancelled stores the cut events as the channel's interrupted request along with
      // steer. The next flush pairs them with the new event.
      q.requeue_as_cancelled(std::move(*cut), steer);
      q.mark_complete(kChannelA, cut_generation);
      q.push(event("new"));
      auto batch = q.flush_next();
      ASSERT_TRUE(batch);
      EXPECT_EQ(names(batch->events), Lines{"new"});
      EXPECT_EQ(names(batch->interrupted), (Lines{"i1", "i2"}));
      EXPECT_EQ(batch->steer, steer);
      const auto generation = batch->generation;
      if (way == Way::kRequeue) {
        EXPECT_FALSE(q.requeue(std::move(*batch)));
      } else {
        q.requeue_preserve_timestamps(std::move(*batch));
      }
      q.mark_complete(kChannelA, generation);
      auto view = q.inspect(kChannelA);
      // After the put-back, the interrupted request and its steer flag are held apart from the
      // queued events.
      EXPECT_EQ(names(view.interrupted), (Lines{"i1", "i2"}));
      EXPECT_EQ(view.interrupted_steer, steer);
      // Ten minutes is past any back-off, so the flush succeeds on either path.
      advance(10min);
      auto again = q.flush_next();
      ASSERT_TRUE(again);
      EXPECT_EQ(names(again->events), Lines{"new"});
      EXPECT_EQ(names(again->interrupted), (Lines{"i1", "i2"}));
      EXPECT_EQ(again->steer, steer);
    }
  }
}

// The interrupted request rides along on all 11 attempts and is handed out with the dead batch,
// leaving the channel empty.
TEST_F(QueueTest, ADeadLetteredBatchKeepsItsInterruptedRequest) {
  auto q = make_queue();
  FlushBatch cut;
  cut.channel = kChannelA;
  cut.events.push_back(BatchEvent{event("i").event, "tag", now()});
  // A batch built by hand, with no flush behind it, can be cancelled directly; its event becomes
  // the interrupted request.
  q.requeue_as_cancelled(std::move(cut), true);
  q.push(event("a"));
  std::optional<FlushBatch> dead;
  for (int attempt = 1; attempt <= 11; ++attempt) {
    auto batch = q.flush_next();
    ASSERT_TRUE(batch);
    EXPECT_EQ(names(batch->interrupted), Lines{"i"});
    const auto generation = batch->generation;
    dead = q.requeue(std::move(*batch));
    q.mark_complete(kChannelA, generation);
    // Ten minutes is longer than the 300-second cap, so every attempt is flushable.
    advance(10min);
  }
  ASSERT_TRUE(dead);
  EXPECT_EQ(names(dead->events), Lines{"a"});
  EXPECT_EQ(names(dead->interrupted), Lines{"i"});
  EXPECT_EQ(dead->steer, true);
  EXPECT_TRUE(q.inspect(kChannelA).empty());
}

TEST_F(QueueTest, CancelledTurnsAccumulateOneInterruptedRequest) {
  auto q = make_queue();
  auto batch_of = [&](Lines events, Lines interrupted) {
    FlushBatch b;
    b.channel = kChannelA;
    for (const auto& n : events) b.events.push_back(BatchEvent{event(n).event, "tag", now()});
    for (const auto& n : interrupted) {
      b.interrupted.push_back(BatchEvent{event(n).event, "tag", now()});
    }
    return b;
  };
  q.requeue_as_cancelled(batch_of({"e1"}, {"i1"}), true);
  q.requeue_as_cancelled(batch_of({"e2", "e3"}, {"i2"}), false);
  auto view = q.inspect(kChannelA);
  // Each cancellation appends its interrupted events and then its events to one list, giving i1,
  // e1, i2, e2, e3. The latest steer replaces the earlier one, and nothing is queued or counted as
  // a retry.
  EXPECT_EQ(names(view.interrupted), (Lines{"i1", "e1", "i2", "e2", "e3"}));
  EXPECT_EQ(view.interrupted_steer, false);
  EXPECT_TRUE(view.queued.empty());
  EXPECT_FALSE(view.retry_count);
}

// Compaction drops retry_after once the deadline has passed but keeps the count while events are
// queued. After the last event is removed, it clears the channel.
TEST_F(QueueTest, CompactionDropsPassedBackOffsAndIdleCounts) {
  auto q = make_queue();
  q.push(event("a"));
  q.push(event("b"));
  auto batch = q.flush_next();
  const auto generation = batch->generation;
  EXPECT_FALSE(q.requeue(std::move(*batch)));
  q.mark_complete(kChannelA, generation);
  // Just under the 5-second back-off, the deadline survives compaction.
  advance(5s - 1ns);
  q.compact_expired_state();
  EXPECT_TRUE(q.inspect(kChannelA).retry_after);
  advance(1ns);
  q.compact_expired_state();
  auto view = q.inspect(kChannelA);
  EXPECT_FALSE(view.retry_after);
  EXPECT_EQ(view.retry_count, 1u);  // events are still queued
  q.remove_event(kChannelA, hex_id("a"));
  q.remove_event(kChannelA, hex_id("b"));
  q.compact_expired_state();
  EXPECT_TRUE(q.inspect(kChannelA).empty());
}

}  // namespace
}  // namespace tavrel::queue::test
