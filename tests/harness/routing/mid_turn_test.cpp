// The mid-turn operations over a pool and a queue of their own: the control order (once per
// turn), the separate-request candidate's switch, the steer answers carried out on the queue,
// and a native steer into a real agent built on the ACP SDK, with and without its steering
// extension.
#include "harness/routing/mid_turn.hpp"

#include <gtest/gtest.h>

#include "acp/client.hpp"
#include "base/log.hpp"
#include "harness/config/env_guard.hpp"
#include "harness/slots/agent_start.hpp"
#include "nostr/keys.hpp"
#include "runtime/runtime.hpp"
#include "support/paths.hpp"
#include "support/peers_installed.hpp"
#include "support/temp_dir.hpp"
#include "task_routing/decide.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using Signal = pool::ControlSignal;
using log::Level;

// The only channel the queue and the turn records here use.
const base::Uuid kChannel = *base::Uuid::parse("22222222-2222-4222-8222-222222222222");
// apply_steer_ack receives this limit; a successful steer moves the in-flight deadline to now +
// 600 s + kInFlightDeadlineBuffer.
constexpr std::uint64_t kMaxTurnSecs = 600;

class MidTurnTest : public ::testing::Test {
 protected:
  // The queue runs on the test clock with a 200 s in-flight TTL. `running` is pushed and flushed
  // into `batch`, leaving it in flight, and then `late` is queued, so each test begins with one
  // in-flight batch and one waiting event.
  MidTurnTest() : queue(config::DedupMode::Queue, clock()) {
    queue.set_in_flight_ttl(200s);
    running = message("build the release");
    queue.push({running, "@rule", queue.now(), kChannel});
    batch = queue.flush_next();
    late = message("also update the changelog");
    queue.push({late, "@rule", queue.now(), kChannel});
  }

  queue::QueueClock clock() {
    // The first function gives the settable monotonic `now`; the second gives real wall-clock
    // time.
    return {[this] { return now; }, [] { return std::chrono::system_clock::now(); }};
  }
  nostr::Event message(std::string content) {
    // Raising created_at on each call gives each message a distinct id.
    return nostr::sign_event({9, std::move(content), {}, ++created_at}, author).value();
  }
  // A running turn in the channel; its control receiver.
  runtime::OneshotReceiver<Signal> start_turn(std::string turn_id,
                                              std::optional<pool::SteerSender> steer = {}) {
    // Clearing first keeps exactly one record, under key 1, which record() reads.
    pool.in_flight.clear();
    auto [tx, rx] = runtime::oneshot<Signal>();
    pool::TaskMeta meta;
    meta.turn_id = std::move(turn_id);
    // Each turn gets its own copy of the one-event batch, so a steer taken into the turn shows as
    // a second event in that copy.
    meta.batch = batch;
    meta.control_tx.emplace(std::move(tx));
    meta.steer_tx = std::move(steer);
    meta.channel = kChannel;
    pool.in_flight.emplace(1, std::move(meta));
    return std::move(rx);
  }
  // Precondition: start_turn has run, otherwise in_flight is empty.
  const pool::TaskMeta& record() const { return pool.in_flight.begin()->second; }

  queue::Instant now = queue::Instant(1000s);
  nostr::Keys author = nostr::Keys::generate();
  std::uint64_t created_at = 1000;
  pool::AgentPool pool = pool::AgentPool::from_slots({});
  queue::EventQueue queue;
  nostr::Event running, late;
  std::optional<queue::FlushBatch> batch;
  log::CaptureSink logs{"trace"};
};

// A channel without a turn takes no signal. The first signal consumes the turn's one-shot sender,
// so the Interrupt after it is refused and only SwitchModel arrives.
TEST_F(MidTurnTest, ATurnTakesOneControlOrder) {
  auto control = start_turn("t1");
  const base::Uuid elsewhere = base::Uuid::v4();
  EXPECT_FALSE(signal_in_flight_task(pool, elsewhere, Signal{Signal::Cancel{}}));
  EXPECT_TRUE(signal_in_flight_task(pool, kChannel, Signal{Signal::SwitchModel{"m"}}));
  EXPECT_FALSE(signal_in_flight_task(pool, kChannel, Signal{Signal::Interrupt{}}));
  EXPECT_EQ(control.try_recv().value(), Signal{Signal::SwitchModel{"m"}});
  const auto sent =
      logs.find(Level::kInfo, kHarnessLogTarget, "control signal sent to in-flight task");
  ASSERT_EQ(sent.size(), 1u);
  // The mode field carries the signal printed with its argument.
  EXPECT_EQ(sent[0].field("mode")->value, "SwitchModel(\"m\")");
}

TEST_F(MidTurnTest, SeparateCandidateOnlyWithTheSwitchExactlyTrue) {
  test::EnvGuard env;
  start_turn("t1");
  for (const char* value : {"", "TRUE", "1", "true "}) {
    // The first value, the empty string, leaves the variable unset rather than setting it empty;
    // every later value stays set until replaced.
    if (*value) env.set(task_routing::kSwitchVar, value);
    EXPECT_FALSE(separate_candidate(pool, kChannel, late)) << '"' << value << '"';
  }
  env.set(task_routing::kSwitchVar, "true");
  auto candidate = separate_candidate(pool, kChannel, late);
  ASSERT_TRUE(candidate);
  // With no thread tags, the late message's own id is its conversation scope.
  EXPECT_EQ(candidate->scope, late.id.to_hex()) << "a top-level message is its own conversation";
  // Without the turn's batch copy there is nothing to compare against, so no candidate is offered.
  pool.in_flight.begin()->second.batch.reset();  // dedup mode drop keeps no copy
  EXPECT_FALSE(separate_candidate(pool, kChannel, late));
}

// The table shows that only a success takes `late` off the queue and extends the deadline, even
// when the success is for an earlier turn. Only a success for the current turn adds the event to
// its batch copy. A fallback control signal is sent only for method-not-found (-32601), transport
// errors and rejected outcomes.
TEST_F(MidTurnTest, SteerAnswersAreCarriedOutOnTheQueue) {
  using Error = pool::SteerError;
  struct Case {
    const char* what;
    std::optional<pool::SteerAck> ack;
    std::string turn_id;  // the turn the steer went to
    bool kept_queued, in_batch_copy, fallback;
  };
  const Case cases[] = {
      {"success", pool::SteerAck::success(), "t1", false, true, false},
      {"success for an earlier turn", pool::SteerAck::success(), "t0", false, false, false},
      {"closed unanswered", std::nullopt, "t1", true, false, false},
      {"prompt completed", pool::SteerAck::prompt_completed_neutral(), "t1", true, false, false},
      {"method not found", pool::SteerAck::err({Error::AgentError{-32601, "{}"}}), "t1", true,
       false, true},
      {"other agent error", pool::SteerAck::err({Error::AgentError{-32000, "{}"}}), "t1", true,
       false, false},
      {"transport", pool::SteerAck::err({Error::Transport{"broken pipe"}}), "t1", true, false,
       true},
      {"rejected outcome", pool::SteerAck::err({Error::OutcomeRejected{"queued"}}), "t1", true,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto control = start_turn("t1");
    // An earlier case may have taken `late` off the queue; it is pushed back so each case starts
    // with it queued.
    if (!queue.is_queued(kChannel, late.id.to_hex())) {
      queue.push({late, "@rule", queue.now(), kChannel});
    }
    // Marking the event pending moves it to withheld; every answer below must clear that again.
    ASSERT_TRUE(queue.mark_native_steer_pending(kChannel, late.id.to_hex()));
    const auto deadline = queue.inspect(kChannel).in_flight->deadline;
    // Moving the clock on makes an extended deadline differ from the one saved before the answer.
    now += 1s;
    SteerAckEvent ack{late.id.to_hex(), c.ack, kChannel, c.turn_id};
    apply_steer_ack(pool, queue, std::move(ack), kMaxTurnSecs);

    const auto view = queue.inspect(kChannel);
    EXPECT_TRUE(view.withheld.empty());
    EXPECT_EQ(queue.is_queued(kChannel, late.id.to_hex()), c.kept_queued);
    const bool extended = view.in_flight->deadline ==
                          now + std::chrono::seconds(kMaxTurnSecs) + queue::kInFlightDeadlineBuffer;
    EXPECT_EQ(extended, c.ack && c.ack->is_success());
    if (!extended) {
      EXPECT_EQ(view.in_flight->deadline, deadline);
    }
    // start_turn reset the copy to the single `running` event, so two events means the steer
    // joined this turn.
    EXPECT_EQ(record().batch->events.size(), c.in_batch_copy ? 2u : 1u);
    EXPECT_EQ(control.try_recv().has_value(), c.fallback);
    EXPECT_TRUE(
        logs.contains(Level::kInfo, kHarnessLogTarget, "non-cancelling steer ack received"));
  }
}

// A native steer handed to an agent built on the ACP SDK while its prompt runs: with the
// steering extension the agent takes it (the event leaves the queue and joins the turn's batch
// copy); without it the event goes back to the queue and the turn is cancelled to be served
// again with it.
TEST_F(MidTurnTest, NativeSteerIntoASdkAgent) {
  // The test needs node and the peer scripts installed, and stops here if they are missing.
  ASSERT_TRUE(test::peers_installed());
  for (const bool steering : {true, false}) {
    SCOPED_TRACE(steering ? "with steering" : "without steering");
    // Each pass gets its own runtime and work directory, so nothing carries over between the two
    // agents.
    runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
    test::TempDir work("tavrel-steer-work");
    auto [steer_tx, steer_rx] = runtime::channel<pool::SteerRequest>(pool::kSteerChannelCapacity);
    // The steer sender goes into the turn record, where try_native_steer looks for it; its
    // receiver is handed to the agent client below.
    auto control = start_turn(steering ? "with" : "without", std::move(steer_tx));
    if (!queue.is_queued(kChannel, late.id.to_hex())) {
      queue.push({late, "@rule", queue.now(), kChannel});
    }
    auto [ack_tx, ack_rx] = runtime::unbounded_channel<SteerAckEvent>();

    std::optional<SteerAckEvent> answer;
    rt.block_on([&]() -> runtime::awaitable<void> {
      std::vector<std::string> args = {(test::peers_dir() / "acp_agent.mjs").string()};
      if (steering) args.push_back("--steering");
      acp::ClientOptions limits;
      limits.request_timeout = 30s;
      limits.exit_wait = 5s;
      auto started = co_await acp::AcpClient::spawn_with_process_group("node", std::move(args), {},
                                                                       false, true, false, limits);
      if (!started) throw std::runtime_error(started.error().to_string());
      acp::AcpClient& client = *started;
      if (!co_await client.initialize()) throw std::runtime_error("initialize failed");
      auto session = co_await client.session_new_in_conversation(
          work.path().string(), {}, {}, std::nullopt, std::nullopt, std::nullopt);
      if (!session) throw std::runtime_error(session.error().to_string());
      // The session must exist before the receiver is installed, and the steer is sent only after
      // that.
      client.install_steer_rx(std::move(steer_rx));

      // The steer is only handed over here, and `late` is withheld until the answer comes; the
      // agent answers while the "wait" prompt below runs.
      const bool taken =
          try_native_steer(pool, queue, kChannel, late, "@rule", ack_tx, std::nullopt,
                           std::string(64, 'f'), co_await boost::asio::this_coro::executor);
      EXPECT_TRUE(taken);
      EXPECT_EQ(queue.inspect(kChannel).withheld, std::vector<std::string>{late.id.to_hex()});
      const std::vector<std::string> wait = {"wait"};
      (void)co_await client.session_prompt_blocks_with_idle_timeout(session->session_id, wait,
                                                                    300ms, 30s);
      (void)co_await client.cancel_with_cleanup(session->session_id);
      // The outer optional is empty on timeout and the inner one when the channel closed, so
      // either leaves `answer` empty and fails the ASSERT below.
      auto received = co_await runtime::with_timeout(30s, ack_rx.recv());
      if (received && *received) answer = std::move(**received);
      client.clear_steer_rx();
      co_await client.shutdown();
    }());
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->ack);
    EXPECT_EQ(answer->ack->is_success(), steering) << answer->ack->debug_text();
    // Only with steering does the answer succeed, so `late` leaves the queue and joins the batch
    // copy. Otherwise it stays queued and the turn gets a Steer signal to cancel and be served
    // again with it.
    apply_steer_ack(pool, queue, std::move(*answer), kMaxTurnSecs);
    EXPECT_EQ(queue.is_queued(kChannel, late.id.to_hex()), !steering);
    EXPECT_EQ(record().batch->events.size(), steering ? 2u : 1u);
    auto sent = control.try_recv();
    EXPECT_EQ(sent.has_value(), !steering);
    if (sent) {
      EXPECT_EQ(*sent, Signal{Signal::Steer{}});
    }
  }
}

}  // namespace
}  // namespace tavrel
