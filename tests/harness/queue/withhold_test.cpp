// Mid-turn messages: events withheld for a native steer, deadline extension, separate marks on
// events that are not queued, removal and draining.
#include <gtest/gtest.h>

#include "queue/event_queue.hpp"
#include "queue_fixture.hpp"

namespace tavrel::queue::test {
namespace {

using Lines = std::vector<std::string>;

// "first" is pushed and flushed so that channel A has a batch in flight, and then "steer" arrives
// mid-turn. A successful mark moves the event out of the queue into the withheld list. That is why
// the second mark returns false and is_queued reports false, while has_work still stays true.
TEST_F(QueueTest, AWithheldEventWaitsOutsideTheQueueUntilReleased) {
  auto q = make_queue();
  q.push(event("first"));
  auto running = q.flush_next();
  ASSERT_TRUE(running);
  q.push(event("steer"));
  const Instant steer_queued = now();
  EXPECT_TRUE(q.mark_native_steer_pending(kChannelA, hex_id("steer")));
  EXPECT_FALSE(q.mark_native_steer_pending(kChannelA, hex_id("steer")));  // no longer queued
  auto view = q.inspect(kChannelA);
  EXPECT_TRUE(view.queued.empty());
  EXPECT_EQ(names(view.withheld), Lines{"steer"});
  EXPECT_TRUE(q.has_work());
  EXPECT_FALSE(q.is_queued(kChannelA, hex_id("steer")));
  // Marking a withheld event does nothing.
  q.mark_separate(kChannelA, hex_id("steer"), "K");
  EXPECT_TRUE(q.inspect(kChannelA).separate_marks.empty());
  // Once the running generation is complete, flush_next finds nothing, because the withheld event
  // is not counted as flushable work.
  q.mark_complete(kChannelA, running->generation);
  EXPECT_FALSE(q.flush_next());

  // The one-second advance makes the release time differ from the arrival time. "meanwhile" is
  // pushed before the release, yet the released "steer" is listed ahead of it.
  advance(1s);
  q.push(event("meanwhile"));
  q.release_native_steer(kChannelA, hex_id("steer"));
  q.release_native_steer(kChannelA, hex_id("steer"));  // nothing left to release
  view = q.inspect(kChannelA);
  EXPECT_EQ(queued_names(view), (Lines{"steer", "meanwhile"}));
  EXPECT_EQ(view.queued[0].received_at, steer_queued);
  EXPECT_TRUE(view.withheld.empty());
  // Neither withholding nor releasing writes anything to the log sink on this path.
  EXPECT_TRUE(rendered(sink_).empty());
}

// "steer" is withheld before the 500 pushes, so the queue fills to its limit without it. Releasing
// "steer" puts it first, and to stay at 500 the newest event, "e499", is dropped. That leaves
// "e498" last and emits a WARN line naming the channel and the limit.
TEST_F(QueueTest, AReleasedEventIntoAFullQueueDropsTheNewest) {
  auto q = make_queue();
  q.push(event("steer"));
  ASSERT_TRUE(q.mark_native_steer_pending(kChannelA, hex_id("steer")));
  for (int i = 0; i < 500; ++i) q.push(event("e" + std::to_string(i)));
  q.release_native_steer(kChannelA, hex_id("steer"));
  auto view = q.inspect(kChannelA);
  ASSERT_EQ(view.queued.size(), 500u);
  EXPECT_EQ(name_of(view.queued.front().id), "steer");
  EXPECT_EQ(name_of(view.queued.back().id), "e498");
  EXPECT_EQ(rendered(sink_),
            Lines{" WARN tavrel_acp::queue: release_native_steer overflow — dropped newest event "
                  "to enforce cap channel_id=\"" +
                  kA + "\" limit=500"});
}

// With a TTL of 7300s and no clock movement before start, the dispatch deadline is start+7300.
// Each step builds a candidate of now + seconds + 100s and replaces the deadline only when the
// candidate is later. In step 2, now is start+10, so the candidate is start+7310 and the deadline
// moves, with an INFO log. In step 3, now is start+20, so the candidate is start+180 and nothing
// changes.
TEST_F(QueueTest, AnAcceptedSteerExtendsTheDeadlineAndLeavesTheQueue) {
  auto q = make_queue();
  q.set_in_flight_ttl(7300s);
  q.push(event("first"));
  auto running = q.flush_next();
  q.push(event("steer"));
  ASSERT_TRUE(q.mark_native_steer_pending(kChannelA, hex_id("steer")));
  struct Step {
    std::chrono::seconds advance_by;
    std::uint64_t seconds;
    std::chrono::seconds deadline_after_start;  // the deadline afterwards, from dispatch time
    Lines logs;
  };
  const std::string field = " channel_id=\"" + kA + "\"";
  const std::vector<Step> steps = {
      // now + 7200 + 100 equals the deadline: not later, nothing changes.
      {0s, 7200, 7300s, {}},
      {10s,
       7200,
       7310s,
       {" INFO tavrel_acp::queue: extending in-flight deadline by 7200s + 100s buffer" + field}},
      // An earlier candidate never shortens the deadline.
      {10s, 60, 7310s, {}},
  };
  const Instant start = now();
  for (const auto& step : steps) {
    advance(step.advance_by);
    // The sink is cleared before each step so that the expected logs belong to that step alone.
    sink_.clear();
    q.extend_in_flight_deadline(kChannelA, step.seconds);
    EXPECT_EQ(q.inspect(kChannelA).in_flight->deadline, start + step.deadline_after_start);
    EXPECT_EQ(rendered(sink_), step.logs);
  }
  // A channel not in flight has no deadline to extend; a huge value cannot overflow.
  q.extend_in_flight_deadline(kChannelB, 60);
  EXPECT_FALSE(q.inspect(kChannelB).in_flight);
  // The only check here is that the deadline ends later than before, which rules out a result that
  // wraps around to an earlier instant.
  q.extend_in_flight_deadline(kChannelA, UINT64_MAX);
  EXPECT_GT(q.inspect(kChannelA).in_flight->deadline, start + 7310s);

  // remove_event also reaches a withheld event. After it is removed and the batch completes,
  // has_work turns false.
  q.remove_event(kChannelA, hex_id("steer"));
  EXPECT_TRUE(q.inspect(kChannelA).withheld.empty());
  q.mark_complete(kChannelA, running->generation);
  EXPECT_FALSE(q.flush_next());
  EXPECT_FALSE(q.has_work());
}

// Three pushes share the id "x". After one of them is withheld and given a separate mark, a single
// remove_event clears every queued copy, the withheld one and the mark on "x". The mark on "b" is
// left in place.
TEST_F(QueueTest, RemoveTakesEveryCopyOfAnEvent) {
  auto q = make_queue();
  for (const char* name : {"x", "a", "x", "b", "x"}) q.push(event(name));
  ASSERT_TRUE(q.mark_native_steer_pending(kChannelA, hex_id("x")));
  q.mark_separate(kChannelA, hex_id("x"), "K");
  q.mark_separate(kChannelA, hex_id("b"), "L");
  q.remove_event(kChannelA, hex_id("x"));
  auto view = q.inspect(kChannelA);
  EXPECT_EQ(queued_names(view), (Lines{"a", "b"}));
  EXPECT_TRUE(view.withheld.empty());
  EXPECT_EQ(view.separate_marks, (std::map<std::string, std::string>{{hex_id("b"), "L"}}));
  // An id in another form removes nothing.
  q.remove_event(kChannelA, hex_id("a").substr(0, 63) + "X");
  EXPECT_EQ(queued_names(q.inspect(kChannelA)), (Lines{"a", "b"}));
}

// The drain returns the requeued "a" and the two queued events. The cancelled batch's "i" and the
// withheld "w" are not returned, yet the view is empty afterwards, so they are discarded too. The
// batch in flight keeps its generation, and channel B is untouched.
TEST_F(QueueTest, DrainForgetsAllButTheBatchInFlight) {
  auto q = make_queue();
  q.push(event("a"));
  auto running = q.flush_next();
  const auto generation = running->generation;
  // Give the channel every kind of state.
  EXPECT_FALSE(q.requeue(std::move(*running)));
  // This hand-built batch holds one event, "i", tagged "tag", and is handed to
  // requeue_as_cancelled with the flag set to true.
  auto again = FlushBatch{};
  again.channel = kChannelA;
  again.events.push_back(BatchEvent{event("i").event, "tag", now()});
  q.requeue_as_cancelled(std::move(again), true);
  for (const char* name : {"q1", "q2", "w"}) q.push(event(name));
  q.mark_separate(kChannelA, hex_id("q2"), "K");
  ASSERT_TRUE(q.mark_native_steer_pending(kChannelA, hex_id("w")));
  q.push(event("other", 1, kChannelB));

  EXPECT_EQ(names(q.drain_channel(kChannelA)), (Lines{"a", "q1", "q2"}));
  auto view = q.inspect(kChannelA);
  ASSERT_TRUE(view.in_flight);
  EXPECT_EQ(view.in_flight->generation, generation);
  // The copy's in_flight is cleared first so that view.empty() checks every other part of the
  // channel state.
  view.in_flight.reset();
  EXPECT_TRUE(view.empty());
  EXPECT_TRUE(q.drain_channel(kChannelA).empty());
  q.mark_complete(kChannelA, generation);
  // Only completing the in-flight generation clears the last state of the channel.
  EXPECT_TRUE(q.inspect(kChannelA).empty());
  EXPECT_EQ(queued_names(q.inspect(kChannelB)), Lines{"other"});
}

}  // namespace
}  // namespace tavrel::queue::test
