// The end of a turn, driven by scripted turn tasks: how each result settles its batch and what
// becomes of its agent; a turn task that fails without a result (batch requeued or given up,
// in-flight state cleared, replacement from the ACP SDK test agent); the harness ending once no
// agent is left; and a steer the turn accepted surviving the failure of its task.
#include "harness/dispatch/turn_end.hpp"

#include <gtest/gtest.h>

#include "turns_fixture.hpp"

namespace tavrel::dispatch_test {
namespace {

using pool::PromptOutcome;

// These are the texts the settled turns post to the relay; the tests compare them with the
// contents that notices() collects from the fake relay.
const std::string kTimeLimitNotice =
    "I stopped before finishing: I reached the time limit for one turn. Reply to continue from "
    "here.";
const std::string kRetriesNotice =
    "I stopped before finishing: the turn hit an error and retrying did not help. Reply to "
    "continue from here.";
const std::string kAuthNotice =
    "\u26a0\ufe0f I couldn't process the last request: authentication failed. Please "
    "re-authenticate the CLI (e.g. run `claude /login` or `codex login`) and then re-send.";

const std::string kSignInNotice =
    "Please sign in to Keelbrook again, then send your message again.";

// A turn that answers at once, handing its batch back with the given steer mark.
TurnScript answering_with_steer(PromptOutcome outcome, std::optional<bool> steer) {
  // The mark is set on the handed-back batch before answering. The table below shows how a kept
  // interrupted request reports it: a missing mark comes back as true and false stays false.
  return [outcome, steer](TurnCall call) -> runtime::awaitable<void> {
    call.batch->steer = steer;
    call.answer(outcome, true);
    co_return;
  };
}

// Every helper here works on the fixture's single queue, pool, clock and log capture, so the cases
// within one test share that state.
class TurnEnd : public TurnsFixture {
 protected:
  // Dispatches the queued event to a turn running `turn` and handles its result.
  bool run_turn(TurnScript turn) {
    // The return value is settle's. It is true only in the test where the last agent is lost with
    // its circuit open, and the tests read it as whether the harness ends.
    script = std::move(turn);
    // note_dispatched records the dispatched channel in typing, which the failed-task test checks
    // before recovery clears it.
    note_dispatched(typing, dispatch());
    return settle(next_result());
  }
  // Spends the channel's retries: ten failed turns' worth of requeues.
  void spend_retries(const base::Uuid& channel) {
    // Each pass moves the clock an hour so the batch can be flushed again, flushes it, and
    // requeues it, which must return false on all ten passes. It then completes the flushed
    // generation so that the next pass can flush again.
    for (int i = 0; i < 10; ++i) {
      now += 1h;
      auto batch = queue.flush_next();
      ASSERT_TRUE(batch);
      const auto generation = batch->generation;
      ASSERT_FALSE(queue.requeue(std::move(*batch)));
      queue.mark_complete(channel, generation);
    }
    // The final hour lets the dispatch that follows flush the requeued batch.
    now += 1h;
  }
  // at() throws for an index past the pool's slots instead of reading out of range.
  bool slot_occupied(std::size_t slot) { return pool().slots.at(slot).has_value(); }
  // Returns the payload of the first turn_error record whose channel id equals the channel's
  // string form, or nullopt when none was published.
  std::optional<json> turn_error_of(const base::Uuid& channel) {
    for (auto& r : records("turn_error")) {
      if (r.channel_id == channel.to_string()) return r.payload;
    }
    return std::nullopt;
  }
};

// Each case uses its own channel and slot i, and then drains its channel so that a kept
// interrupted request cannot leak into the next case.
TEST_F(TurnEnd, EachOutcomeSettlesItsBatchAndDecidesTheAgentsFate) {
  struct Case {
    const char* name;
    TurnScript turn;
    bool removed = false;
    std::size_t queued = 0;                // events back in the queue
    std::optional<bool> interrupted_steer;  // kept as the interrupted request with this mark
    bool agent_back = true;
    std::optional<json> turn_error;
  };
  // The -32603 error whose text holds a 401 expects the auth notice and dead-lettering. The code-7
  // error is the one case that requeues, and the broker error asks the person to sign in.
  const PromptOutcome hard{PromptOutcome::Timeout{pool::TimeoutKind::kHardActive}};
  const PromptOutcome auth = agent_error(-32603, "API Error: 401 token expired");
  const PromptOutcome boom = agent_error(7, "boom");
  const std::string boom_text = std::get<PromptOutcome::Error>(boom.value).error.to_string();
  const PromptOutcome signed_out{PromptOutcome::Error{
      acp::AcpError(acp::AcpError::BrokerError{"orv_auth_required", "sign in"})}};
  // Case fields run in the order name, turn, removed, queued, interrupted_steer, agent_back,
  // turn_error. Fields a case omits keep their defaults: not removed, nothing queued, no
  // interrupted request, agent back and no turn_error.
  std::vector<Case> cases;
  cases.push_back({"completed", answering({PromptOutcome::Ok{}}, false)});
  // A cancelled turn with no mark still leaves one interrupted request, reported with mark true,
  // while the "interrupted" case's false mark is kept as false.
  cases.push_back({"cancelled, no mark", answering_with_steer({PromptOutcome::Cancelled{}}, std::nullopt),
                   false, 0, true});
  cases.push_back({"interrupted", answering_with_steer({PromptOutcome::Cancelled{}}, false), false,
                   0, false});
  // When the cancel drain times out, the agent is replaced (agent_back false) while the batch is
  // kept as an interrupted request, and the turn_error names the 3s drain limit.
  cases.push_back({"drain timed out",
                   answering_with_steer({PromptOutcome::CancelDrainTimeout{3s}}, true), false, 0,
                   true, false,
                   json{{"outcome", "cancel_drain_timeout"},
                        {"error",
                         "Agent did not stop within 3s after cancellation; the agent process is "
                         "being replaced."}}});
  // The 7200s in the expected error matches the 7200 that supervision() passes. The batch is not
  // requeued, the stop notice is posted and the agent is replaced.
  cases.push_back({"hard time limit", answering(hard, true), false, 0, std::nullopt, false,
                   json{{"outcome", "hard_timeout"},
                        {"error",
                         "Agent turn exceeded the maximum duration (7200s) \u2014 ended with the "
                         "stop notice (not requeued)"}}});
  // The auth error's payload carries the agent's code, but the broker error's payload has no
  // "code" key, since it has no agent code.
  cases.push_back({"auth failure", answering(auth, true), false, 0, std::nullopt, true,
                   json{{"outcome", "error"},
                        {"error", std::get<PromptOutcome::Error>(auth.value).error.to_string()},
                        {"code", -32603}}});
  cases.push_back({"needs the person's action", answering(signed_out, true), false, 0,
                   std::nullopt, true,
                   json{{"outcome", "error"},
                        {"error",
                         std::get<PromptOutcome::Error>(signed_out.value).error.to_string()}}});
  // Only this retryable error puts the batch back, so exactly one event is queued.
  cases.push_back({"other agent error", answering(boom, true), false, 1, std::nullopt, true,
                   json{{"outcome", "error"}, {"error", boom_text}, {"code", 7}}});
  // An exit in a removed channel drops the batch (with the debug line checked below) and replaces
  // the agent.
  cases.push_back({"exited in a removed channel", answering({PromptOutcome::Exited{}}, true), true,
                   0, std::nullopt, false,
                   json{{"outcome", "exited"}, {"error", "Agent process exited unexpectedly"}}});

  // One slot per case gives every case its own agent and circuit, so agent_back and
  // respawn_pending can be read per slot.
  make_pool(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const base::Uuid channel = channel_n(static_cast<int>(i));
    push(channel);
    if (c.removed) removed.insert(channel);
    pool().slots[i]->sessions.sessions[channel] = "s";  // the turn runs on slot i
    // No case ends the harness, because every replaced agent's circuit is still closed.
    EXPECT_FALSE(run_turn(c.turn));

    const auto view = queue.inspect(channel);
    EXPECT_FALSE(view.in_flight);
    EXPECT_EQ(view.queued.size(), c.queued);
    EXPECT_EQ(view.interrupted_steer, c.interrupted_steer);
    EXPECT_EQ(view.interrupted.size(), c.interrupted_steer ? 1u : 0u);
    EXPECT_TRUE(pool().in_flight.empty());
    // A slot is empty exactly when its circuit has a respawn pending; the two checks together say
    // the agent is either back or being replaced.
    EXPECT_EQ(slot_occupied(i), c.agent_back);
    EXPECT_EQ(circuits[i].respawn_pending(), !c.agent_back);
    EXPECT_EQ(turn_error_of(channel), c.turn_error);
    if (c.removed) {
      EXPECT_EQ(count_logs(Level::kDebug, "dropping failed batch for removed channel"), 1u);
    }
    queue.drain_channel(channel);  // an interrupted request would be served by the next case
  }
  // The three notices, each once.
  auto posted = notices(3);
  // Both lists are sorted, so the comparison does not depend on the order in which the relay
  // stored the three notices.
  std::sort(posted.begin(), posted.end());
  std::vector<std::string> expected{kTimeLimitNotice, kAuthNotice, kSignInNotice};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(posted, expected);

  // A replaced agent's line names the model and the process.
  const auto replaced = logs.find(Level::kWarn, "tavrel_acp", "agent_returned \u2014 respawning");
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[0].field("configured_model")->value, "<none>");
  EXPECT_EQ(replaced[0].field("pid")->value, std::to_string(::getpid()));
  // The auth case and the sign-in case each dead-letter their batch once, under separate reasons.
  EXPECT_EQ(count_logs(Level::kWarn,
                       "dead-lettering batch immediately \u2014 non-retryable auth error"),
            1u);
  EXPECT_EQ(count_logs(Level::kWarn,
                       "dead-lettering batch immediately \u2014 request needs user action"),
            1u);
}

TEST_F(TurnEnd, SpentRetriesEndWithTheStopNoticeAndAHeartbeatOnlyClearsItsFlag) {
  make_pool(1);
  const base::Uuid channel = channel_n(1);
  push(channel);
  // This leaves one batch queued whose ten requeues are already spent.
  spend_retries(channel);
  const PromptOutcome boom = agent_error(7, "boom");
  // The same retryable code-7 error that requeued in the table test now gives up instead. The
  // queue ends empty, the retries notice is posted once and the error line names the reason and
  // one event.
  EXPECT_FALSE(run_turn(answering(boom, true)));
  EXPECT_TRUE(queue.inspect(channel).queued.empty());
  EXPECT_EQ(notices(1), std::vector<std::string>{kRetriesNotice});
  const auto gave_up = logs.find(
      Level::kError, "tavrel_acp",
      "giving up on batch after repeated failures \u2014 posting the stop notice");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(gave_up[0].field("reason")->value,
            std::get<PromptOutcome::Error>(boom.value).error.to_string());
  EXPECT_EQ(gave_up[0].field("internal")->value, "false");
  EXPECT_EQ(gave_up[0].field("events")->value, "1");

  // The heartbeat's result: its flag clears, the agent comes back, no channel is touched.
  script = answering({PromptOutcome::Ok{}}, false);
  dispatch_heartbeat(spawner(), pool(), context, heartbeat_in_flight);
  ASSERT_TRUE(heartbeat_in_flight);
  EXPECT_FALSE(settle(next_result()));
  EXPECT_FALSE(heartbeat_in_flight);
  EXPECT_TRUE(slot_occupied(0));
  EXPECT_TRUE(pool().in_flight.empty());
}

// Two crashes are recorded on slot 0 before the turn, and this turn's exit then opens the circuit.
// With no respawn for the only slot, no agent is left and settle returns true.
TEST_F(TurnEnd, TheLastAgentLostWhileItsCircuitOpensEndsTheHarness) {
  make_pool(1);
  const auto t = runtime::Clock::now();
  circuits[0].record_crash(t, std::chrono::system_clock::now());
  circuits[0].record_crash(t, std::chrono::system_clock::now());
  push(channel_n(1));
  // true is the only value here that means the harness ends.
  EXPECT_TRUE(run_turn(answering({PromptOutcome::Exited{}}, true)));
  EXPECT_EQ(count_logs(Level::kError, "all agents dead \u2014 exiting"), 1u);
  EXPECT_EQ(count_logs(Level::kError, "circuit open \u2014 not respawning"), 1u);
  EXPECT_FALSE(slot_occupied(0));
  // The batch went back for a retry all the same.
  EXPECT_EQ(queue.inspect(channel_n(1)).queued.size(), 1u);
}

TEST_F(TurnEnd, AFailedTurnTaskRequeuesItsBatchAndItsSlotGetsANewAgent) {
  make_pool(1);
  const base::Uuid channel = channel_n(1);
  const std::string id = push(channel);
  // The arrival time is captured so the test can check that the requeued event keeps it instead of
  // getting a fresh one.
  const auto queued_at = queue.inspect(channel).queued.at(0).received_at;
  script = throwing("boom");
  note_dispatched(typing, dispatch());
  ASSERT_TRUE(typing.contains(channel));
  // The turn id is read while the in-flight record exists, because recovery removes that record
  // before the panic record is checked.
  const std::string turn_id = pool().in_flight.begin()->second.turn_id;

  // The script throws before answering, so this turn yields a failed task end instead of a result.
  const runtime::TaskEnd<void> end = next_task_end();
  ASSERT_TRUE(end.outcome.failed());
  auto sup = supervision();
  // Recovery requeues the batch with the same id and arrival time and counts one retry. It also
  // clears typing and the in-flight entry, publishes agent_panic and schedules a respawn.
  recover_panicked_agent(sup, pool(), queue, end, heartbeat_in_flight, removed, typing);

  const auto view = queue.inspect(channel);
  ASSERT_EQ(view.queued.size(), 1u);
  EXPECT_EQ(view.queued[0].id, id);
  EXPECT_EQ(view.queued[0].received_at, queued_at);
  EXPECT_EQ(view.retry_count, 1u);
  EXPECT_FALSE(view.in_flight);
  EXPECT_FALSE(typing.contains(channel));
  EXPECT_TRUE(pool().in_flight.empty());
  EXPECT_EQ(count_logs(Level::kWarn, "requeued batch for panicked agent 0"), 1u);
  EXPECT_EQ(count_logs(Level::kWarn, "cleared wedged in-flight channel " + channel.to_string() +
                                         " from panicked agent 0"),
            1u);

  const auto panics = records("agent_panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].agent_index, 0u);
  EXPECT_EQ(panics[0].channel_id, channel.to_string());
  EXPECT_EQ(panics[0].turn_id, turn_id);
  EXPECT_EQ(panics[0].payload.dump(),
            json({{"error", "Agent task panicked: " + task_failure_text(end)},
                  {"outcome", "panic"}})
                .dump());
  EXPECT_NE(task_failure_text(end).find("boom"), std::string::npos);

  const auto backoff = logs.find(Level::kInfo, "tavrel_acp", "respawn backoff after panic");
  ASSERT_EQ(backoff.size(), 1u);
  // The backoff delay is read from the log field and must lie between 800 and 1200 ms inclusive.
  const int delay_ms = std::stoi(backoff[0].field("delay_ms")->value);
  EXPECT_GE(delay_ms, 800);
  EXPECT_LE(delay_ms, 1200);
  EXPECT_TRUE(circuits[0].respawn_pending());
  // The replacement runs the SDK test agent for slot 0, and its client is shut down on the runtime
  // once the start has been checked.
  RespawnResult replacement = next_respawn();
  EXPECT_EQ(replacement.slot, 0u);
  ASSERT_TRUE(replacement.outcome) << replacement.outcome.error();
  rt.block_on(replacement.outcome->client.shutdown());
}

// The four cases share one supervision and a pool of three slots, and each recover_next takes the
// next task that has ended.
TEST_F(TurnEnd, FailedTurnTasksOfAHeartbeatARemovedChannelSpentRetriesAndAnUnknownTask) {
  make_pool(3);
  script = throwing("boom");
  auto sup = supervision();
  const auto recover_next = [&] {
    recover_panicked_agent(sup, pool(), queue, next_task_end(), heartbeat_in_flight, removed,
                           typing);
  };

  // A heartbeat: its flag clears and a replacement starts; the queue is not touched.
  dispatch_heartbeat(spawner(), pool(), context, heartbeat_in_flight);
  // The heartbeat's failed task clears its flag, starts a replacement for slot 0 and publishes an
  // agent_panic record with no channel id.
  recover_next();
  EXPECT_FALSE(heartbeat_in_flight);
  EXPECT_EQ(count_logs(Level::kWarn, "cleared wedged heartbeat_in_flight from panicked agent 0"),
            1u);
  EXPECT_TRUE(circuits[0].respawn_pending());
  EXPECT_FALSE(records("agent_panic").at(0).channel_id);

  // A removed channel: the batch is dropped, the channel still leaves the in-flight state.
  const base::Uuid gone = channel_n(1);
  push(gone);
  dispatch();
  // The channel is removed after dispatch, so it is in flight when its task fails. Recovery then
  // drops the batch and still ends the in-flight state.
  removed.insert(gone);
  recover_next();
  EXPECT_TRUE(queue.inspect(gone).empty());
  EXPECT_EQ(count_logs(Level::kDebug, "dropping panicked batch for removed channel"), 1u);

  // Spent retries: the stop notice instead of another retry.
  const base::Uuid tired = channel_n(2);
  push(tired);
  // This repeats spend_retries inline for the second channel, so the dispatch and failure that
  // follow exhaust its retries.
  for (int i = 0; i < 10; ++i) {
    now += 1h;
    auto batch = queue.flush_next();
    const auto generation = batch->generation;
    ASSERT_FALSE(queue.requeue(std::move(*batch)));
    queue.mark_complete(tired, generation);
  }
  now += 1h;
  dispatch();
  recover_next();
  EXPECT_TRUE(queue.inspect(tired).queued.empty());
  EXPECT_FALSE(queue.inspect(tired).in_flight);
  EXPECT_EQ(count_logs(Level::kError,
                       "giving up on batch after repeated panics \u2014 posting the stop notice"),
            1u);
  // Because the retries are spent, recovery posts the stop notice once and leaves nothing queued
  // or in flight.
  EXPECT_EQ(notices(1), std::vector<std::string>{kRetriesNotice});

  // A task id without a record: only the error line.
  const std::size_t panics = records("agent_panic").size();
  // Id 987654 belongs to no in-flight record or heartbeat, so recovery only logs the error and
  // publishes no agent_panic record.
  runtime::TaskEnd<void> stray{987654, {runtime::TaskEndKind::kFailed, std::nullopt, "stray", {}}};
  recover_panicked_agent(sup, pool(), queue, stray, heartbeat_in_flight, removed, typing);
  EXPECT_EQ(count_logs(Level::kError, "panic for unknown task 987654 \u2014 bug"), 1u);
  EXPECT_EQ(records("agent_panic").size(), panics);
}

// A task that did not end normally is described one way wherever it is reported (the panic
// log and record, a failed pool wake, the shutdown drain): the task and how it ended.
TEST(TaskFailureText, NamesTheTaskAndHowItEnded) {
  using runtime::TaskEndKind;
  // A failed end gives "task N panicked: " followed by its message. An aborted end gives "task N
  // was cancelled", and its empty message is unused.
  struct Case {
    runtime::TaskEnd<void> end;
    std::string text;
  } cases[] = {
      {{7, {TaskEndKind::kFailed, std::nullopt, "std::runtime_error: boom", {}}},
       "task 7 panicked: std::runtime_error: boom"},
      {{8, {TaskEndKind::kAborted, std::nullopt, "", {}}}, "task 8 was cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(task_failure_text(c.end), c.text);
}

// The circuit is opened beforehand as in the exit test, but here the failed task reaches recovery
// through drain_ready_join_results, which returns true when the harness must end.
TEST_F(TurnEnd, DrainingTheLastFailedTurnTaskWithTheCircuitOpenEndsTheHarness) {
  make_pool(1);
  const auto t = runtime::Clock::now();
  circuits[0].record_crash(t, std::chrono::system_clock::now());
  circuits[0].record_crash(t, std::chrono::system_clock::now());
  script = throwing("boom");
  push(channel_n(1));
  dispatch();
  auto sup = supervision();
  // The task ends on another thread; the drain only takes tasks that have already ended.
  const auto until = std::chrono::steady_clock::now() + 5s;
  bool ended = false;
  // The loop polls every 2ms for up to 5s, since the task may not have ended yet when the drain
  // first runs.
  while (!ended && std::chrono::steady_clock::now() < until) {
    ended = drain_ready_join_results(sup, pool(), queue, heartbeat_in_flight, removed, typing);
    if (!ended) rt.block_on(runtime::sleep(2ms));
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(logs.find(Level::kError, "tavrel_acp", "circuit open after panic \u2014 not respawning")
                .size(),
            1u);
  const auto panicked = logs.records();
  EXPECT_TRUE(std::any_of(panicked.begin(), panicked.end(), [](const log::Record& r) {
    // rfind with position 0 is a starts-with test, because the message goes on with the failure
    // text.
    return r.level == Level::kError && r.message.rfind("agent task panicked: ", 0) == 0;
  }));
  // With the circuit open nothing is respawned, yet the batch is still back in the queue.
  EXPECT_FALSE(circuits[0].respawn_pending());
  EXPECT_EQ(queue.inspect(channel_n(1)).queued.size(), 1u);
}

TEST_F(TurnEnd, AnAcceptedSteerSurvivesTheFailureOfItsTurnTask) {
  make_pool(2);
  const base::Uuid channel = channel_n(1);
  const std::string first = push(channel, "first");
  auto [go_tx, go_rx] = runtime::channel<int>(1);
  // The receiver sits behind a shared_ptr so the copyable script can hold it. The turn blocks on
  // recv until go_tx sends, which keeps the task running while the steer is handled.
  auto gate = std::make_shared<runtime::Receiver<int>>(std::move(go_rx));
  script = [gate](TurnCall) -> runtime::awaitable<void> {
    (void)co_await gate->recv();
    throw std::runtime_error("agent client broke");
  };
  dispatch();
  pool::TaskMeta& record = pool().in_flight.begin()->second;

  // The second message is steered into the running turn and accepted.
  now += 1s;
  const std::string steered = push(channel, "second");
  ASSERT_TRUE(queue.mark_native_steer_pending(channel, steered));
  // The neutral completion and the missing answer both leave the batch copy at one event; only
  // success adds the steered event.
  keep_accepted_steer(pool(), queue, channel, steered, pool::SteerAck::prompt_completed_neutral());
  keep_accepted_steer(pool(), queue, channel, steered, std::nullopt);
  EXPECT_EQ(record.batch->events.size(), 1u);
  keep_accepted_steer(pool(), queue, channel, steered, pool::SteerAck::success());
  // The steered event is taken out of the queue, so from here it survives only in the in-flight
  // record's batch copy.
  queue.remove_event(channel, steered);
  ASSERT_EQ(record.batch->events.size(), 2u);
  EXPECT_TRUE(queue.inspect(channel).queued.empty());

  // The turn task fails: both messages go back, and the next turn answers both.
  ASSERT_TRUE(go_tx.try_send(1));
  auto sup = supervision();
  recover_panicked_agent(sup, pool(), queue, next_task_end(), heartbeat_in_flight, removed,
                         typing);
  const auto view = queue.inspect(channel);
  // Recovery requeues the batch copy, so both events come back in their original order, with first
  // ahead of steered.
  ASSERT_EQ(view.queued.size(), 2u);
  EXPECT_EQ(view.queued[0].id, first);
  EXPECT_EQ(view.queued[1].id, steered);

  // The hour makes the requeued batch flushable again for the next dispatch.
  now += 1h;
  std::optional<queue::FlushBatch> answered;
  // The script keeps the batch it receives, so the test can check that one turn answers both
  // events in order.
  script = [&answered](TurnCall call) -> runtime::awaitable<void> {
    answered = call.batch;
    call.answer({PromptOutcome::Ok{}}, false);
    co_return;
  };
  ASSERT_EQ(dispatch().size(), 1u);
  EXPECT_FALSE(settle(next_result()));
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->events.size(), 2u);
  EXPECT_EQ(answered->events[0].event.id.to_hex(), first);
  EXPECT_EQ(answered->events[1].event.id.to_hex(), steered);
  EXPECT_FALSE(queue.inspect(channel).in_flight);
}

}  // namespace
}  // namespace tavrel::dispatch_test
