// Starting turns: batches handed to free agents in the queue's order with their running-turn
// records and links, the batch put back when no agent is free, the pause, affinity, the stacked
// steer receiver, and the heartbeat's tick and prompt.
#include "harness/dispatch/dispatch.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "date_time.hpp"

#include "turns_fixture.hpp"

namespace tavrel::dispatch_test {
namespace {

// The turns a script saw, with their agents parked so their processes live on.
struct Seen {
  std::mutex mutex;
  std::vector<TurnCall> calls;
};

TurnScript parking(std::shared_ptr<Seen> seen) {
  return [seen](TurnCall call) -> runtime::awaitable<void> {
    std::lock_guard lock(seen->mutex);
    seen->calls.push_back(std::move(call));
    co_return;
  };
}

class Dispatch : public TurnsFixture {
 protected:
  // Waits for every started turn task to end, so that `seen` holds every call.
  void join_all() {
    while (!pool().tasks.empty()) (void)next_task_end();
  }
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

TEST_F(Dispatch, StartsTurnsInQueueOrderAndPutsTheRestBackWhenNoAgentIsFree) {
  make_pool(2);
  script = parking(seen);
  const base::Uuid a = channel_n(1), b = channel_n(2), c = channel_n(3);
  const std::string first_a = push(a, "a1");
  now += 1ms;
  push(b, "b1");
  now += 1s;
  const std::string first_c = push(c, "c1");
  const auto c_queued_at = queue.inspect(c).queued.at(0).received_at;

  const auto before = runtime::Clock::now();
  const DispatchList list = dispatch();
  join_all();

  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, a);
  EXPECT_EQ(list[1].first, b);
  EXPECT_GE(last_activity, before);

  // The third channel is back, unchanged and no longer in flight; one "pool_exhausted".
  const auto view = queue.inspect(c);
  ASSERT_EQ(view.queued.size(), 1u);
  EXPECT_EQ(view.queued[0].id, first_c);
  EXPECT_EQ(view.queued[0].received_at, c_queued_at);
  EXPECT_FALSE(view.in_flight);
  EXPECT_FALSE(view.retry_count);
  EXPECT_EQ(count_logs(Level::kDebug, "pool_exhausted"), 1u);
  const auto summary = logs.find(Level::kDebug, "tavrel_acp", "dispatch_pending");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].field("dispatched")->value, "2");
  EXPECT_EQ(summary[0].field("queue_depth")->value, "1");

  // One record per turn, linked to the turn it started.
  ASSERT_EQ(pool().in_flight.size(), 2u);
  ASSERT_EQ(seen->calls.size(), 2u);
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (auto& call : seen->calls) {
    ASSERT_TRUE(call.batch);
    EXPECT_FALSE(call.prompt_text);
    EXPECT_TRUE(call.control);
    EXPECT_TRUE(std::regex_match(call.turn_id, v4)) << call.turn_id;
    const pool::TaskMeta* record = nullptr;
    for (auto& [id, r] : pool().in_flight) {
      if (r.turn_id == call.turn_id) record = &r;
    }
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->channel, call.batch->channel);
    EXPECT_EQ(record->slot, call.agent.slot);
    EXPECT_EQ(record->generation, call.batch->generation);
    ASSERT_TRUE(record->batch);
    EXPECT_EQ(record->batch->events.size(), 1u);
    EXPECT_EQ(queue.inspect(call.batch->channel).in_flight->generation, record->generation);
  }
  // The turns run side by side: find channel a's.
  auto& turn_a = seen->calls[0].batch->channel == a ? seen->calls[0] : seen->calls[1];
  EXPECT_EQ(turn_a.batch->events[0].event.id.to_hex(), first_a);

  // The record's steer sender reaches the receiver installed in that turn's agent, and its
  // control sender reaches the turn's control receiver.
  ASSERT_TRUE(pool().send_steer(a, pool::SteerRequest{{"more"}, std::nullopt, std::nullopt}));
  ASSERT_TRUE(turn_a.agent.client.steer_rx);
  auto steered = turn_a.agent.client.steer_rx->try_recv();
  ASSERT_TRUE(steered);
  EXPECT_EQ(steered->text, std::vector<std::string>{"more"});
  for (auto& [id, r] : pool().in_flight) {
    if (r.channel == a) {
      ASSERT_TRUE(r.control_tx->send(pool::ControlSignal{pool::ControlSignal::Interrupt{}}));
    }
  }
  auto order = turn_a.control->try_recv();
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, pool::ControlSignal{pool::ControlSignal::Interrupt{}});
}

TEST_F(Dispatch, PauseDedupModeAndAffinity) {
  make_pool(2);
  script = parking(seen);
  const base::Uuid a = channel_n(1), b = channel_n(2);

  // Paused: the queue is emptied, nothing starts, no summary line.
  push(a);
  EXPECT_TRUE(dispatch(/*paused=*/true).empty());
  EXPECT_TRUE(queue.inspect(a).empty());
  EXPECT_TRUE(pool().in_flight.empty());
  EXPECT_EQ(count_logs(Level::kDebug, "dispatch_pending"), 0u);

  // The agent of slot 1 holds the channel's session: it takes the turn.
  pool().slots[1]->sessions.sessions[b] = "s-b";
  push(b);
  const auto list = dispatch();
  ASSERT_EQ(list.size(), 1u);
  const auto claimed = logs.find(Level::kDebug, "tavrel_acp", "agent_claimed");
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].field("agent")->value, "1");
  EXPECT_EQ(claimed[0].field("affinity_hit")->value, "true");
  EXPECT_EQ(claimed[0].field("channel")->value, b.to_string());

  // Dedup mode drop: the record keeps no batch copy.
  auto drop = make_context();
  drop->dedup_mode = config::DedupMode::Drop;
  context = drop;
  push(a);
  ASSERT_EQ(dispatch().size(), 1u);
  for (auto& [id, r] : pool().in_flight) {
    EXPECT_EQ(r.batch.has_value(), r.channel == b) << r.channel->to_string();
  }
  join_all();
}

TEST_F(Dispatch, AnAgentStillHoldingASteerReceiverStopsTheHarness) {
  make_pool(1);
  auto [tx, rx] = runtime::channel<pool::SteerRequest>(pool::kSteerChannelCapacity);
  pool().slots[0]->client.install_steer_rx(std::move(rx));
  push(channel_n(1));
  try {
    dispatch();
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "install_steer_rx: previous turn's receiver was not consumed \u2014 stacking "
              "receivers would misroute steer requests across turns");
  }
  EXPECT_TRUE(pool().tasks.empty());
}

constexpr std::string_view kPromptBody =
    "\n\nYou have been awakened for a routine heartbeat. You have NO incoming messages or\n"
    "active channel context for this turn.\n\nYour tasks:\n"
    "1. Run `tavrel feed get --types needs_action` to check for pending workflow approvals or\n"
    "high-priority requests addressed to you.\n"
    "2. Run `tavrel feed get --types mentions` to check for unanswered @mentions.\n"
    "3. If you find actionable items, address them using the appropriate CLI commands\n"
    "(e.g., `tavrel workflows approve --token <UUID>`, `tavrel messages send`,\n"
    "`tavrel messages send --reply-to <event-id>`).\n"
    "4. If there are no pending actions or mentions, end your turn immediately.\n\n"
    "Do not run `tavrel channels list` or `tavrel messages search` unless you have a specific "
    "reason.\nDo not invent work \u2014 only act on items surfaced by the feed commands.";

TEST_F(Dispatch, HeartbeatPrompt) {
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 8h + 5min;
  const auto with_fraction = at + 250ms;

  EXPECT_EQ(heartbeat_prompt(*context, at),
            "[System: Heartbeat]\nTime: 2026-12-15T08:05:00+00:00" + std::string(kPromptBody));
  EXPECT_EQ(heartbeat_prompt(*context, with_fraction),
            "[System: Heartbeat]\nTime: 2026-12-15T08:05:00.250+00:00" + std::string(kPromptBody));

  auto shown = make_context();
  const auto display =
      core::DateTimeDisplay::from_parts(std::nullopt, "Europe/Berlin", std::nullopt, std::nullopt);
  shown->date_time_display = display;
  const std::string dated = heartbeat_prompt(*shown, at);
  EXPECT_EQ(dated, "[System: Heartbeat]\nTime: 2026-12-15T08:05:00+00:00 (the person's time: " +
                       date_time::clock_text(display, std::chrono::floor<std::chrono::seconds>(at)) +
                       ")" + std::string(kPromptBody));

  shown->heartbeat_prompt = "Check the feed.";
  EXPECT_EQ(heartbeat_prompt(*shown, at), "Check the feed.");
}

TEST_F(Dispatch, HeartbeatTickChecksInOrderAndRunsOneHeartbeatAtATime) {
  make_pool(1);
  script = parking(seen);
  const auto tick = [&](bool pool_ready, bool paused) {
    logs.clear();
    heartbeat_tick(spawner(), pool(), queue, context, last_activity, pool_ready, paused,
                   heartbeat_in_flight, typing);
  };

  push(channel_n(1));
  tick(false, false);
  EXPECT_EQ(count_logs(Level::kDebug, "heartbeat_skipped_pool_not_ready"), 1u);
  EXPECT_TRUE(pool().in_flight.empty());

  // Queued work goes first, and its channel enters the typing map.
  tick(true, false);
  EXPECT_EQ(count_logs(Level::kDebug, "heartbeat_skipped_events"), 1u);
  EXPECT_EQ(pool().in_flight.size(), 1u);
  EXPECT_TRUE(typing.contains(channel_n(1)));
  EXPECT_FALSE(heartbeat_in_flight);

  // The one agent is out in that turn.
  tick(true, false);
  EXPECT_EQ(count_logs(Level::kDebug, "heartbeat_skipped_busy"), 1u);
  join_all();
  seen->calls.at(0).agent.client.clear_steer_rx();
  pool().return_agent(std::move(seen->calls.at(0).agent));
  pool().in_flight.clear();

  tick(true, true);
  EXPECT_EQ(count_logs(Level::kDebug, "heartbeat_skipped_paused"), 1u);

  const auto activity = last_activity;
  tick(true, false);
  EXPECT_TRUE(heartbeat_in_flight);
  EXPECT_EQ(count_logs(Level::kInfo, "heartbeat_fired"), 1u);
  EXPECT_EQ(last_activity, activity);
  ASSERT_EQ(pool().in_flight.size(), 1u);
  const pool::TaskMeta& record = pool().in_flight.begin()->second;
  EXPECT_FALSE(record.channel);
  EXPECT_FALSE(record.batch);
  EXPECT_FALSE(record.control_tx);
  EXPECT_FALSE(record.steer_tx);
  join_all();
  const TurnCall& beat = seen->calls.at(1);
  EXPECT_FALSE(beat.batch);
  EXPECT_FALSE(beat.control);
  EXPECT_FALSE(beat.agent.client.steer_rx);
  ASSERT_TRUE(beat.prompt_text);
  EXPECT_EQ(beat.prompt_text->rfind("[System: Heartbeat]\nTime: ", 0), 0u);
  EXPECT_EQ(beat.turn_id, record.turn_id);

  // A second heartbeat while one runs starts nothing, even with a free agent.
  pool().return_agent(std::move(seen->calls.at(1).agent));
  dispatch_heartbeat(spawner(), pool(), context, heartbeat_in_flight);
  EXPECT_EQ(pool().in_flight.size(), 1u);
  EXPECT_TRUE(pool().tasks.empty());
}

}  // namespace
}  // namespace tavrel::dispatch_test
