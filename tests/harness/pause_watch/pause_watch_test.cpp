// The space-wide pause: the decision read from a relay answer, and what a change does to the
// running turns and the queued work.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "harness/relay/rest_support.hpp"
#include "harness/loop/main_loop.hpp"
#include "pause_watch/pause_watch.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"

namespace tavrel {

// A signed agents pause order.
static nlohmann::json pause_order(const nostr::Keys& keys, bool paused, std::uint64_t created_at) {
  // Builds a pause order of the agents pause kind, with d tag agents and paused true or false in
  // its content, signed with keys.
  nostr::EventTemplate order;
  order.kind = pause_watch::kAgentsPauseKind;
  order.content = paused ? R"({"paused":true})" : R"({"paused":false})";
  order.tags.push_back(nostr::Tag{"d", "agents"});
  order.created_at = created_at;
  return nostr::sign_event(std::move(order), keys)->to_json_value();
}

namespace {

TEST(PauseWatch, DecisionFromTheAnswer) {
  const auto keys = nostr::Keys::generate();
  auto forged = pause_order(keys, true, 300);
  // The signature is replaced, so this order no longer verifies.
  forged["sig"] = std::string(128, '0');
  // decision is what paused_in must return: nullopt when the answer is not an array, false when no
  // valid order is found.
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::optional<bool> decision;
  } cases[] = {
      {"not an array", nlohmann::json::object(), std::nullopt},
      {"no order", nlohmann::json::array(), false},
      {"newest paused wins",
       nlohmann::json::array({pause_order(keys, false, 100), pause_order(keys, true, 200)}), true},
      {"newest lift wins",
       nlohmann::json::array({pause_order(keys, true, 100), pause_order(keys, false, 200)}),
       false},
      {"a tie goes to paused",
       nlohmann::json::array({pause_order(keys, true, 100), pause_order(keys, false, 100)}), true},
      {"a forged signature is no order",
       nlohmann::json::array({pause_order(keys, false, 100), forged, 7}), false},
  };
  // Per the cases, the newest valid order by created_at decides, a tie goes to paused, and entries
  // that are forged or not events are skipped.
  for (const auto& c : cases) {
    EXPECT_EQ(pause_watch::paused_in(c.answer), c.decision) << c.name;
  }
  // The relay query: the pause kind, d tag agents, at most 16 orders.
  const auto filter = pause_watch::pause_filter().to_json_value();
  EXPECT_EQ(filter, nlohmann::json::parse(R"({"#d":["agents"],"kinds":[30651],"limit":16})"));
}

// A queued event whose id differs in its first byte n and whose created_at is 1000 + n, so each
// call gives a distinct event.
queue::QueuedEvent queued(const base::Uuid& channel, std::uint8_t n) {
  queue::QueuedEvent e;
  e.event.id.bytes[0] = n;
  e.event.kind = 9;
  e.event.created_at = 1000 + n;
  e.channel = channel;
  return e;
}

TEST(PauseWatch, PauseCancelsRunningTurnsAndDropsQueuedWork) {
  Harness harness(config::Config(nostr::Keys::generate()));
  harness.pool.emplace(pool::AgentPool::from_slots({}));
  harness.queue.emplace(config::DedupMode::Queue);
  auto& queue = *harness.queue;

  // Two channels with a turn in flight each (one more event waiting behind one of them), and
  // a third channel with queued work.
  const auto a = base::Uuid::v4(), b = base::Uuid::v4(), c = base::Uuid::v4();
  ASSERT_TRUE(queue.push(queued(a, 1)));
  ASSERT_TRUE(queue.push(queued(b, 2)));
  // The two flushes take a1 and b2 out as running turns, so the a3 pushed next waits behind
  // channel a, while c4 waits in a channel with nothing running.
  ASSERT_TRUE(queue.flush_next());
  ASSERT_TRUE(queue.flush_next());
  ASSERT_TRUE(queue.push(queued(a, 3)));
  ASSERT_TRUE(queue.push(queued(c, 4)));
  std::vector<runtime::OneshotReceiver<pool::ControlSignal>> turns;
  // Tasks 1 and 2 hold live control senders; their receivers are kept so the cancel can be read
  // afterwards.
  for (runtime::TaskId id : {1, 2}) {
    auto [tx, rx] = runtime::oneshot<pool::ControlSignal>();
    pool::TaskMeta meta;
    meta.control_tx.emplace(std::move(tx));
    harness.pool->in_flight.emplace(id, std::move(meta));
    turns.push_back(std::move(rx));
  }
  // A turn whose sender was used already, and one whose turn is gone, are not counted.
  harness.pool->in_flight.emplace(3, pool::TaskMeta{});
  {
    // rx is destroyed at the closing brace, so task 4's sender has nothing to deliver to.
    auto [tx, rx] = runtime::oneshot<pool::ControlSignal>();
    pool::TaskMeta meta;
    meta.control_tx.emplace(std::move(tx));
    harness.pool->in_flight.emplace(4, std::move(meta));
  }

  log::CaptureSink logs;
  // Lifting a pause that was never set is no change and logs nothing.
  apply_pause(harness, false);
  EXPECT_TRUE(logs.records().empty()) << "not paused at start: nothing to do";

  apply_pause(harness, true);
  const auto paused = logs.find(log::Level::kWarn, "tavrel_acp",
                                "agents paused by a space admin: turns in flight cancelled, "
                                "nothing new starts");
  ASSERT_EQ(paused.size(), 1u);
  // Only tasks 1 and 2 are counted: task 3 has no sender and task 4's receiver is gone.
  EXPECT_EQ(paused[0].field("cancelled")->value, "2");
  // Only c4 is dropped; a3 stays because channel a has a turn in flight.
  EXPECT_EQ(paused[0].field("dropped")->value, "1");
  const auto dropped = logs.find(log::Level::kInfo, pause_watch::kLogTarget,
                                 "agents paused: dropping queued work");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("channel")->value, c.to_string());
  for (auto& turn : turns) {
    auto signal = turn.try_recv();
    ASSERT_TRUE(signal);
    EXPECT_EQ(*signal, pool::ControlSignal{pool::ControlSignal::Cancel{}});
  }
  EXPECT_TRUE(queue.has_work()) << "the channel in flight keeps its queued event";

  // A second pause is no change and adds no second warning; lifting it logs the resume.
  apply_pause(harness, true);
  apply_pause(harness, false);
  EXPECT_EQ(logs.find(log::Level::kWarn, "tavrel_acp",
                      "agents paused by a space admin: turns in flight cancelled, nothing new "
                      "starts")
                .size(),
            1u);
  EXPECT_TRUE(logs.contains(log::Level::kInfo, "tavrel_acp", "agents resumed by a space admin"));
}

}  // namespace
}  // namespace tavrel

namespace tavrel::relay::test {
namespace {

// Uses the fixture's scripted server, run and make_client.
class PauseWatcherTest : public RestFixture {};

// Answers paused, paused again, no order twice, then paused from then on: the loop
// hears paused, not paused, paused; a repeated decision is never sent twice.
TEST_F(PauseWatcherTest, SendsTheFirstDecisionAndThenOnlyChanges) {
  const auto admin = nostr::Keys::generate();
  const std::string paused = nlohmann::json::array({pause_order(admin, true, 100)}).dump();
  // The four scripted answers are served in order, then the default paused answer for every later
  // poll.
  server.script({.status = 200, .body = paused});
  server.script({.status = 200, .body = paused});
  server.script({.status = 200, .body = "[]"});
  server.script({.status = 200, .body = "[]"});
  server.set_default_response({.status = 200, .body = paused});

  auto decisions = run([&]() -> runtime::awaitable<std::vector<bool>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Polls every millisecond; rx carries each decision the watcher sends.
    auto rx = pause_watch::spawn(ex, make_client(), 1ms);
    std::vector<bool> got;
    for (int i = 0; i < 3; ++i) {
      auto value = co_await runtime::with_timeout(5s, rx.recv());
      // Stops on timeout (empty outer value) or on a closed channel (empty inner value).
      if (!value || !*value) break;
      got.push_back(**value);
    }
    co_return got;
  }());
  EXPECT_EQ(decisions, (std::vector<bool>{true, false, true}));
  const auto requests = server.requests();
  // The four scripted answers plus at least one default answer are needed before the final paused
  // is heard.
  ASSERT_GE(requests.size(), 5u);
  // The request body is the pause filter inside an array.
  EXPECT_EQ(nlohmann::json::parse(requests[0].body),
            nlohmann::json::parse(R"([{"#d":["agents"],"kinds":[30651],"limit":16}])"));
}

}  // namespace
}  // namespace tavrel::relay::test
