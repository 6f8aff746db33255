/*
 * Checks two dispatch helpers. steer_ack_plan turns a steer acknowledgement, or the lack of one,
 * into four actions: extend the deadline, drop the withheld events, release them, and signal the
 * fallback. keep_steered_in_batch_copy adds an accepted steered event to a task record's batch
 * copy. The table test fixes the plan for each answer, and the copy tests fix that a repeated
 * event joins once and that a record without a copy gets none.
 */
#include "harness/dispatch/steer_ack.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::test {
namespace {

using pool::SteerAck;
using pool::SteerError;

// Only success extends the deadline and drops the withheld events; every other answer releases
// them. Fallback is signalled for -32601, transport, missing run id, rejected outcome and the
// PromptCompleted error, but not for no answer, the neutral completion, or agent errors with other
// codes such as -32602 or -1.
TEST(SteerAckPlan, ActsOnEveryAnswer) {
  struct Case {
    const char* name;
    std::optional<SteerAck> ack;
    bool extend, drop, release, fallback;
  };
  const Case cases[] = {
      {"success", SteerAck::success(), true, true, false, false},
      {"closed unanswered", std::nullopt, false, false, true, false},
      {"prompt completed, neutral", SteerAck::prompt_completed_neutral(), false, false, true,
       false},
      {"agent does not know the method",
       SteerAck::err({SteerError::AgentError{-32601, R"({"code":-32601})"}}), false, false, true,
       true},
      {"agent error with another code",
       SteerAck::err({SteerError::AgentError{-32602, "bad params"}}), false, false, true, false},
      {"agent error with an unusable code", SteerAck::err({SteerError::AgentError{-1, "{}"}}),
       false, false, true, false},
      {"transport", SteerAck::err({SteerError::Transport{"broken pipe"}}), false, false, true,
       true},
      {"no run id", SteerAck::err({SteerError::ExpectedRunIdMissing{}}), false, false, true, true},
      {"outcome rejected", SteerAck::err({SteerError::OutcomeRejected{"queued"}}), false, false,
       true, true},
      {"prompt completed", SteerAck::err({SteerError::PromptCompleted{}}), false, false, true,
       true},
  };
  for (const auto& c : cases) {
    const SteerAckPlan plan = steer_ack_plan(c.ack);
    EXPECT_EQ(plan.extend_deadline, c.extend) << c.name;
    EXPECT_EQ(plan.drop_withheld, c.drop) << c.name;
    EXPECT_EQ(plan.release_withheld, c.release) << c.name;
    EXPECT_EQ(plan.signal_fallback, c.fallback) << c.name;
  }
}

// The id is the digit repeated 64 times as hex, so events built with different digits have
// different ids. from_hex is dereferenced without a check, so the digit must be a hex digit.
queue::BatchEvent batch_event(char digit, std::string content) {
  queue::BatchEvent e;
  e.event.id = *nostr::EventId::from_hex(std::string(64, digit));
  e.event.content = std::move(content);
  e.prompt_tag = "mention";
  return e;
}

// The second call passes a separate event with the same id ('2'), so the expected size of 2 shows
// that the copy is matched by id and not appended again.
TEST(KeepSteeredInBatchCopy, AcceptedSteerJoinsTheCopyOnce) {
  pool::TaskMeta record;
  record.channel = base::Uuid::v4();
  record.batch = queue::FlushBatch{};
  record.batch->events.push_back(batch_event('1', "first"));

  keep_steered_in_batch_copy(record, batch_event('2', "steered"));
  // A repeated acknowledgement for the same event must not answer it twice after a requeue.
  keep_steered_in_batch_copy(record, batch_event('2', "steered"));

  ASSERT_EQ(record.batch->events.size(), 2u);
  EXPECT_EQ(record.batch->events[0].event.content, "first");
  EXPECT_EQ(record.batch->events[1].event.content, "steered");
}

// The helper only appends to an existing copy; it never creates one, so the optional stays empty.
TEST(KeepSteeredInBatchCopy, RecordWithoutCopyStaysWithout) {
  pool::TaskMeta record;  // dedup mode drop: no batch copy
  record.channel = base::Uuid::v4();
  keep_steered_in_batch_copy(record, batch_event('3', "steered"));
  EXPECT_FALSE(record.batch.has_value());
}

}  // namespace
}  // namespace tavrel::test
