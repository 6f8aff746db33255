/*
 * Tests the path a finished turn takes back to the pool. run_outcome_for maps a turn outcome to
 * the ending of its run. send_prompt_result folds steered events into the batch, closes the steer
 * channel, and ends or parks the run attached to the agent. It then sends one PromptResult, or
 * kills the agent when nobody can receive it. ParkedRuns is also checked on its own for its size
 * bound.
 */
#include "pool/agents/hand_back.hpp"

#include <gtest/gtest.h>

#include "harness/pool/agents/agents_fixture.hpp"
#include "harness/pool/pool_fixture.hpp"
#include "run_emitter/parked_runs.hpp"
#include "support/recording_run.hpp"

namespace tavrel::pool::test {
namespace {

using run_emitter::FinishRequest;
using run_emitter::OutcomeReason;
using run_emitter::OutcomeStatus;
using tavrel::test::RecordingRun;

const base::Uuid kHandBackChannel = channel_n(3);

// Builds an expected FinishRequest with its first field left empty.
FinishRequest ending(OutcomeStatus status, std::optional<OutcomeReason> reason, bool resumable) {
  return FinishRequest{std::nullopt, resumable, status, reason};
}

TEST(RunOutcome, EveryTurnOutcomeMapsToItsRunOutcome) {
  using S = OutcomeStatus;
  using R = OutcomeReason;
  using acp::StopReason;
  struct Case {
    const char* name;
    PromptOutcome outcome;
    bool unstarted;
    FinishRequest run;
  };
  // EndTurn maps to kCompleted, or to kPartial when a plan item never started; the unstarted flag
  // changes no other row, so the Cancelled row still gives kCancelled. Agent, I/O and protocol
  // errors and exits resume, and I/O, protocol errors and exits count as crashes. Refusal is the
  // only failure that cannot be resumed.
  const std::vector<Case> cases = {
      {"end turn", {PromptOutcome::Ok{StopReason::EndTurn}}, false,
       ending(S::kCompleted, std::nullopt, false)},
      {"end turn, a plan item not started", {PromptOutcome::Ok{StopReason::EndTurn}}, true,
       ending(S::kPartial, std::nullopt, false)},
      {"cancelled", {PromptOutcome::Ok{StopReason::Cancelled}}, true,
       ending(S::kCancelled, R::kCancelled, true)},
      {"max tokens", {PromptOutcome::Ok{StopReason::MaxTokens}}, false,
       ending(S::kStopped, R::kTurnLimit, true)},
      {"max turn requests", {PromptOutcome::Ok{StopReason::MaxTurnRequests}}, false,
       ending(S::kStopped, R::kBudget, true)},
      {"refusal", {PromptOutcome::Ok{StopReason::Refusal}}, false,
       ending(S::kFailed, R::kModelError, false)},
      {"agent error", {PromptOutcome::Error{acp::AcpError(acp::AcpError::AgentError{-32603, "boom"})}}, false,
       ending(S::kFailed, R::kModelError, true)},
      {"broken pipe", {PromptOutcome::Error{acp::AcpError::io(std::make_error_code(std::errc::broken_pipe))}},
       false, ending(S::kFailed, R::kCrash, true)},
      {"protocol error", {PromptOutcome::Error{acp::AcpError::protocol("bad")}}, false,
       ending(S::kFailed, R::kCrash, true)},
      {"exited", {PromptOutcome::Exited{}}, false, ending(S::kStopped, R::kCrash, true)},
      {"idle timeout", {PromptOutcome::Timeout{TimeoutKind::kIdle}}, false,
       ending(S::kStopped, R::kTimeout, true)},
      {"cancelled by signal", {PromptOutcome::Cancelled{}}, false,
       ending(S::kCancelled, R::kCancelled, true)},
      {"drain timeout", {PromptOutcome::CancelDrainTimeout{std::chrono::seconds(30)}}, false,
       ending(S::kCancelled, R::kCancelled, true)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_outcome_for(c.outcome, c.unstarted), c.run) << c.name;
  }
}

TEST(ParkedRunsList, ParkingIntoAFullListEndsTheOldestFirst) {
  run_emitter::ParkedRuns parked;
  std::vector<std::shared_ptr<RecordingRun>> runs;
  const auto t0 = std::chrono::steady_clock::now();
  // 33 parks are one more than the list can hold, since 32 remain at the end, so after each park
  // the size must be min(i + 1, kMaxParkedRuns).
  for (int i = 0; i < 33; ++i) {
    runs.push_back(std::make_shared<RecordingRun>());
    parked.park(run_emitter::RunProgressHandle(runs.back()), t0 + std::chrono::seconds(i));
    EXPECT_EQ(parked.size(), std::min<std::size_t>(i + 1, run_emitter::kMaxParkedRuns));
  }
  // The 33rd park evicts the entry with the earliest time, run 0, ending it as stopped, needing
  // input and resumable. No other run is touched.
  ASSERT_FALSE(runs[0]->finishes.empty());
  EXPECT_EQ(runs[0]->finishes[0].first, ending(OutcomeStatus::kStopped,
                                               OutcomeReason::kNeedsInput, true));
  for (int i = 1; i < 33; ++i) EXPECT_TRUE(runs[i]->finishes.empty()) << i;
  auto entries = parked.take_all();
  ASSERT_EQ(entries.size(), 32u);
  // After the eviction, the oldest remaining entry is run 1's, at t0 plus one second.
  EXPECT_EQ(entries.front().second, t0 + std::chrono::seconds(1));
}

// The recording run keeps every ending its handle passes on; a real run takes only the first, so
// the tests look at the first.
class HandBackTest : public AgentsFixture {
 protected:
  // The one result sent for `outcome`, with `run` attached to the agent when given.
  PromptResult hand_back(PromptOutcome outcome, std::shared_ptr<RecordingRun> run,
                         std::optional<queue::FlushBatch> batch = std::nullopt,
                         PromptSource source = PromptSource::channel(kHandBackChannel)) {
    auto [tx, rx] = runtime::unbounded_channel<PromptResult>();
    OwnedAgent a = agent(0);
    a.sessions.sessions[kHandBackChannel] = "s-9";
    // An attached run gives send_prompt_result something to end or park; without one, only the
    // result is sent.
    if (run) a.client.run_progress.emplace(run);
    send_prompt_result(tx, "turn-1", std::move(a), source, std::move(outcome), std::move(batch));
    // try_recv does not wait, so the result must already have been sent when send_prompt_result
    // returned.
    auto got = rx.try_recv();
    if (!got) throw std::runtime_error("no result");
    return std::move(*got);
  }
  nostr::Keys author = nostr::Keys::generate();
};

TEST_F(HandBackTest, AcceptedSteerEventsJoinTheBatchAndTheSteerChannelCloses) {
  // e2 has the earlier created_at (100 against 200), so after the merge it must come before e1.
  const auto e1 = event_of(signed_event(author, 9, 200, {}, "first"));
  const auto e2 = event_of(signed_event(author, 9, 100, {}, "steered earlier"));
  queue::FlushBatch batch;
  batch.channel = kHandBackChannel;
  batch.events.push_back({e1, "mention", {}});

  auto [tx, rx] = runtime::unbounded_channel<PromptResult>();
  OwnedAgent a = agent(0);
  // The withheld list repeats e1, which is already in the batch, so the merge must skip it: one
  // batch event plus one new event gives 2.
  a.client.withheld_events = {{e1, "mention", {}}, {e2, "mention", {}}};
  // The receiver goes to the agent, and the test keeps the sender to see it close.
  auto [steer_tx, steer_rx] = runtime::channel<SteerRequest>(kSteerChannelCapacity);
  a.client.install_steer_rx(std::move(steer_rx));
  send_prompt_result(tx, "turn-1", std::move(a), PromptSource::channel(kHandBackChannel),
                     {PromptOutcome::Ok{acp::StopReason::EndTurn}}, batch);

  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->turn_id, "turn-1");
  ASSERT_TRUE(got->batch);
  ASSERT_EQ(got->batch->events.size(), 2u) << "the event already held is not added twice";
  EXPECT_EQ(got->batch->events[0].event.id, e2.id) << "oldest first";
  EXPECT_EQ(got->batch->events[1].event.id, e1.id);
  EXPECT_TRUE(got->agent.client.withheld_events.empty());
  EXPECT_FALSE(got->agent.client.steer_rx);
  EXPECT_TRUE(steer_tx.is_closed());
}

TEST_F(HandBackTest, TheRunLeavesTheAgentEndedWithItsSessionOrParked) {
  {
    SCOPED_TRACE("ended with the channel's session");
    auto run = std::make_shared<RecordingRun>();
    // An unstarted plan item turns EndTurn into kPartial, as in the outcome table.
    run->unstarted_plan_items = true;
    auto got = hand_back({PromptOutcome::Ok{acp::StopReason::EndTurn}}, run);
    EXPECT_FALSE(got.agent.client.run_progress) << "the agent goes back without the run";
    ASSERT_FALSE(run->finishes.empty());
    EXPECT_EQ(run->finishes[0].first, ending(OutcomeStatus::kPartial, std::nullopt, false));
    // The second element is the session handed to the run, taken from the agent's session for the
    // hand-back channel.
    EXPECT_EQ(run->finishes[0].second, "s-9");
  }
  {
    SCOPED_TRACE("a heartbeat run has no channel session");
    auto run = std::make_shared<RecordingRun>();
    hand_back({PromptOutcome::Exited{}}, run, std::nullopt, PromptSource::heartbeat());
    ASSERT_FALSE(run->finishes.empty());
    // A heartbeat source names no channel, so the run ends without a session.
    EXPECT_EQ(run->finishes[0].second, std::nullopt);
  }
  {
    SCOPED_TRACE("a time limit keeps the outcome the stop notice recorded");
    auto run = std::make_shared<RecordingRun>();
    // A time-limit outcome gives way to an ending recorded earlier; the detail shows which ending
    // was used.
    run->recorded = ending(OutcomeStatus::kStopped, OutcomeReason::kTimeout, true);
    run->recorded->detail = "recorded";
    hand_back({PromptOutcome::Timeout{TimeoutKind::kHardActive}}, run);
    ASSERT_FALSE(run->finishes.empty());
    EXPECT_EQ(run->finishes[0].first.detail, "recorded");
  }
  {
    SCOPED_TRACE("an agent-client error ends the run its own way");
    auto run = std::make_shared<RecordingRun>();
    run->recorded = ending(OutcomeStatus::kStopped, OutcomeReason::kTimeout, true);
    // A client error ignores the recorded ending and uses its own mapping, failed and crash.
    hand_back({PromptOutcome::Error{acp::AcpError::protocol("bad")}}, run);
    ASSERT_FALSE(run->finishes.empty());
    EXPECT_EQ(run->finishes[0].first, ending(OutcomeStatus::kFailed, OutcomeReason::kCrash, true));
  }
  {
    SCOPED_TRACE("an open question parks the run instead of ending it");
    // The process-wide list is shared between tests, so it is emptied before and after to count
    // only this park.
    auto& parked = run_emitter::ParkedRuns::process_wide();
    parked.take_all();
    auto run = std::make_shared<RecordingRun>();
    run->parks = true;
    hand_back({PromptOutcome::Ok{acp::StopReason::EndTurn}}, run);
    EXPECT_EQ(run->parked, 1);
    EXPECT_TRUE(run->finishes.empty());
    EXPECT_EQ(parked.size(), 1u);
    // take_all releases the parked run, which then receives its single ending.
    parked.take_all();
    ASSERT_EQ(run->finishes.size(), 1u) << "a parked run released unanswered ends as dropped";

    auto recorded = std::make_shared<RecordingRun>();
    recorded->parks = true;
    recorded->recorded = ending(OutcomeStatus::kStopped, std::nullopt, true);
    // Although this run asks to park, its recorded outcome makes the hand-back end it instead.
    hand_back({PromptOutcome::Ok{acp::StopReason::EndTurn}}, recorded);
    EXPECT_EQ(recorded->parked, 0) << "a recorded outcome is never parked";
    EXPECT_EQ(parked.size(), 0u);
  }
}

TEST_F(HandBackTest, AClosedResultChannelKillsTheAgent) {
  auto [tx, rx] = runtime::unbounded_channel<PromptResult>();
  OwnedAgent a = agent(0);
  const pid_t group = *a.client.process_id();
  { auto gone = std::move(rx); }
  send_prompt_result(tx, "turn-1", std::move(a), PromptSource::heartbeat(),
                     {PromptOutcome::Exited{}}, std::nullopt);
  EXPECT_TRUE(group_gone_within(group, 5000ms));
}

}  // namespace
}  // namespace tavrel::pool::test
