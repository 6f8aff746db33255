// The prompt run of a turn against the ACP SDK test agent (tests/peers/acp_agent.mjs, scripted
// per test with --prompt) and the fake relay: what the agent received and in which order, each
// ending of the prompt (reply, silence, errors, exit, idle and time limits, control signals) with
// its outcome, requeue, session effect, log lines and posts, and the one result.
#include "pool/turn/turn_prompt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/pool/posts/posts_fixture.hpp"
#include "harness/pool/session/sdk_agent.hpp"
#include "observer.hpp"
#include "pool/turn/prompt_blocks.hpp"
#include "pool/turn/turn_end.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/time.hpp"
#include "run_emitter/run_shared.hpp"
#include "run_progress/run_tracker.hpp"

namespace tavrel::pool::test {
namespace {

using nlohmann::json;

constexpr std::size_t kSlot = 2;
const std::string kSession = "peer-session-7";

std::string working_emoji() { return std::string(kWorkingEmoji); }

// The texts of the "prompt" array of a session/prompt request.
std::vector<std::string> prompt_texts(const json& params) {
  std::vector<std::string> out;
  for (const json& block : params.at("prompt")) out.push_back(block.at("text").get<std::string>());
  return out;
}

template <class V>
bool outcome_is(const PromptResult& r) {
  return r.outcome.get_if<V>() != nullptr;
}

class TurnPromptTest : public PostsFixture {
 protected:
  TurnPromptTest() {
    ChannelInfoSeed seed;
    seed[kChannel] = queue::PromptChannelInfo{"general", "stream"};
    ctx = make_context(seed);
    ctx->idle_timeout = std::chrono::seconds(30);
    ctx->max_turn_duration = std::chrono::seconds(60);
  }

  // The fields a test may change before the turn runs.
  struct Setup {
    std::optional<queue::FlushBatch> batch;
    std::optional<std::string> prompt_text;
    std::optional<ControlSignal> signal;  // sent before the turn starts
    bool control = false;                 // a control channel (dropped unsent without `signal`)
    bool reasoning_state = true;          // the session's reasoning state was recorded
    bool new_session = false;
    std::vector<std::string> reaction_targets;
    std::optional<std::string> grounding;
    EarlyReading early;
    bool routing = false;
    std::function<void(ResolvedTurn&)> adjust;
  };

  static acp::ClientOptions client_options() {
    acp::ClientOptions options = sdk_agent_limits();
    // Long enough for Node to answer a cancellation on a loaded machine; a stuck agent costs it.
    options.cancel_fallback_grace = 1s;
    options.drain_idle_timeout = 1s;
    return options;
  }

  // The turn as the first half hands it over, on a started agent client.
  ResolvedTurn build_turn(acp::AcpClient client, Setup setup,
                          runtime::UnboundedSender<PromptResult> results) {
    client.observer = bus;
    OwnedAgent agent(std::move(client), kSlot, "test-agent", 1, std::nullopt);
    agent.sessions.sessions[kChannel] = kSession;
    agent.sessions.heartbeat_session = kSession;
    if (setup.reasoning_state) {
      agent.sessions.reasoning.emplace(kSession, reasoning::SessionReasoning::new_for_agent(
                                                     json{{"sessionId", kSession}}, "test-agent")
                                                     .value());
    }
    std::optional<runtime::OneshotReceiver<ControlSignal>> control;
    if (setup.control || setup.signal) {
      auto [control_tx, control_rx] = runtime::oneshot<ControlSignal>();
      if (setup.signal) (void)control_tx.send(*setup.signal);
      control = std::move(control_rx);
    }
    const PromptSource source =
        setup.batch ? PromptSource::channel(setup.batch->channel) : PromptSource::heartbeat();
    ResolvedTurn turn{
        .results = std::move(results),
        .hold = std::nullopt,
        .completion = TurnCompletionGuard(bus, kSlot, "turn-1", source.channel_id()),
        .liveness = std::nullopt,
        .reactions = std::nullopt,
        .agent = std::move(agent),
        .turn_id = "turn-1",
        .batch = setup.batch,
        .prompt_text = setup.prompt_text,
        .source = source,
        .context = ctx,
        .control = std::move(control),
        .early = setup.early,
        .routing_enabled = setup.routing,
        .managers = {},
        .session_id = kSession,
        .new_session = setup.new_session,
        .core_section = std::nullopt,
        .canvas_section = std::nullopt,
        .grounding_section = setup.grounding,
        .scope_to_record = std::nullopt,
        .reaction_targets = setup.reaction_targets,
        .clock = TurnClock(),
        .limits = {},
    };
    turn.managers.agent_key = agent_keys->public_key();
    turn.limits.posts = test_post_limits();
    turn.limits.control_cancel_grace = 1s;
    turn.limits.time_limit_cancel_grace = 2s;
    if (setup.adjust) setup.adjust(turn);
    return turn;
  }

  // Runs the prompt half of a turn on a fresh SDK agent and returns its one result.
  PromptResult run_turn(SdkAgent& sdk, Setup setup) {
    return run([&]() -> runtime::awaitable<PromptResult> {
      auto [client, init] = co_await sdk.start(client_options());
      auto [tx, rx] = runtime::unbounded_channel<PromptResult>();
      co_await run_turn_prompt(build_turn(std::move(client), setup, tx));
      auto result = rx.try_recv();
      SESSION_CO_ASSERT(result.has_value());
      SESSION_CO_ASSERT(!rx.try_recv().has_value());  // exactly one result
      co_return std::move(*result);
    }());
  }

  queue::FlushBatch two_messages() { return batch_of({message(kTime), message(kTime + 1)}); }

  std::vector<std::string> observed(std::string_view kind) const {
    std::vector<std::string> out;
    for (const auto& e : bus.snapshot()) {
      if (e.kind == kind) out.push_back(e.payload.dump());
    }
    return out;
  }

  // Waits (bounded) until the relay holds `count` events of `kind`; detached posts of the turn
  // (reactions) finish on their own time.
  void await_stored(int kind, std::size_t count) {
    run([&]() -> runtime::awaitable<void> {
      const auto deadline = runtime::Clock::now() + 5s;
      while (stored_of_kind(*relay, kind).size() < count && runtime::Clock::now() < deadline) {
        co_await runtime::sleep(10ms);
      }
    }());
  }

  observer::ObserverHandle bus = observer::ObserverHandle::in_process();
  std::shared_ptr<PromptContext> ctx;
};

TEST(PromptBlockOrder, SlashResumeGroundingRouteThenSections) {
  EXPECT_EQ(
      order_prompt_blocks("/compact", "[Resuming]", "[Grounding]", "[Task routing]", {"s1", "s2"}),
      (std::vector<std::string>{"/compact", "[Resuming]", "[Grounding]", "[Task routing]", "s1",
                                "s2"}));
  EXPECT_EQ(order_prompt_blocks(std::nullopt, "[Resuming]", std::nullopt, "[Task routing]", {"s"}),
            (std::vector<std::string>{"[Resuming]", "[Task routing]", "s"}));
}

// The blocks the agent received for a batch: the grounding section, the task-route paragraph
// taken from the early reading (no router asked), then the batch's sections; "💬" on every
// target; the reply published in the conversation, recorded, and "turn_completed" after it.
TEST_F(TurnPromptTest, BatchPromptReachesTheAgentInOrderAndTheReplyIsPublished) {
  SdkAgent sdk;
  Setup setup;
  setup.batch = two_messages();
  setup.grounding = "[Keelbrook Grounding]\nevidence";
  setup.routing = true;
  setup.early.route = keelbrook::task_routing::TaskRoute{};
  for (const auto& e : setup.batch->events) setup.reaction_targets.push_back(e.event.id.to_hex());
  const PromptResult r = run_turn(sdk, setup);

  ASSERT_TRUE(outcome_is<PromptOutcome::Ok>(r));
  EXPECT_EQ(r.outcome.get_if<PromptOutcome::Ok>()->stop_reason, acp::StopReason::EndTurn);
  EXPECT_EQ(r.batch, std::nullopt);
  EXPECT_EQ(r.turn_id, "turn-1");
  EXPECT_EQ(r.agent.sessions.sessions.at(kChannel), kSession) << "the session stays";

  const auto prompts = sdk.params_of("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["sessionId"], kSession);
  const auto texts = prompt_texts(prompts[0]);
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "[Keelbrook Grounding]\nevidence");
  EXPECT_TRUE(texts[1].starts_with("[Task routing]")) << texts[1];
  const std::string rest = [&] {
    std::string all;
    for (std::size_t i = 2; i < texts.size(); ++i) all += texts[i];
    return all;
  }();
  EXPECT_NE(rest.find("hello " + std::to_string(kTime + 1)), std::string::npos);
  EXPECT_TRUE(logs.contains(Level::kInfo, kTaskRoutingLogTarget, "hosted task route"));
  EXPECT_TRUE(
      logs.contains(Level::kInfo, kPromptLogTarget, "turn starting for channel " + kChannelText));
  EXPECT_TRUE(logs.contains(Level::kInfo, kPromptLogTarget,
                            "turn complete for channel " + kChannelText + ": end_turn"));

  const auto replies = stored_of_kind(*relay, 9);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0]["content"].get<std::string>().find("Done."), std::string::npos);
  const auto published = observed("trusted_reply_published");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_NE(published[0].find(replies[0]["id"].get<std::string>()), std::string::npos);
  EXPECT_EQ(observed("turn_completed").size(), 1u);

  await_stored(7, 2);
  const auto reactions = stored_of_kind(*relay, 7);
  ASSERT_EQ(reactions.size(), 2u);
  for (const json& e : reactions) EXPECT_EQ(e["content"], working_emoji());
}

// A batch that is one slash command sends the command first and no task-route paragraph.
TEST_F(TurnPromptTest, SlashCommandGoesFirstWithoutTaskRoute) {
  SdkAgent sdk;
  Setup setup;
  setup.batch = batch_of({signed_event(alice, 9, kTime, {{"h", kChannelText}}, "/compact now")});
  setup.routing = true;
  setup.early.route = keelbrook::task_routing::TaskRoute{};
  setup.grounding = "[Keelbrook Grounding]\nevidence";
  run_turn(sdk, setup);
  const auto prompts = sdk.params_of("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  const auto texts = prompt_texts(prompts[0]);
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], "/compact now");
  EXPECT_EQ(texts[1], "[Keelbrook Grounding]\nevidence");
  for (const auto& t : texts) EXPECT_FALSE(t.starts_with("[Task routing]")) << t;
  EXPECT_TRUE(logs.contains(Level::kInfo, kPromptLogTarget, "slash-command pass-through"));
  EXPECT_FALSE(logs.contains(Level::kInfo, kTaskRoutingLogTarget, "hosted task route"));
}

// The agent is told that its own channel posts are tagged with the run only when the turn's run
// is journalled; a run without a journal directory, or no run, leaves the sentence out.
TEST_F(TurnPromptTest, RunPostsSentenceOnlyForAJournalledRun) {
  constexpr std::string_view kRunPosts = "is a post of this run";
  struct Case {
    const char* name;
    std::optional<bool> journal;  // none: no run attached
    bool told;
  };
  for (const Case c : {Case{"no run", std::nullopt, false}, Case{"run, no journal", false, false},
                       Case{"journalled run", true, true}}) {
    SCOPED_TRACE(c.name);
    SdkAgent sdk;
    Setup setup;
    setup.batch = two_messages();
    if (c.journal) {
      setup.adjust = [journal = *c.journal](ResolvedTurn& turn) {
        const auto now = std::chrono::system_clock::now();
        run_emitter::RunPlace place{"turn-1", {}, {}, std::nullopt, kChannel, false, journal};
        auto run = std::make_shared<run_emitter::RunShared>(
            std::move(place), std::chrono::steady_clock::now(), now,
            run_progress::RunTracker(run_progress::TrackerSeed{"turn-1"}, now), std::nullopt,
            nullptr);
        turn.agent.client.set_run_progress(run_emitter::RunProgressHandle(std::move(run)));
      };
    }
    run_turn(sdk, setup);
    const auto prompts = sdk.params_of("session/prompt");
    ASSERT_EQ(prompts.size(), 1u);
    std::string all;
    for (const auto& t : prompt_texts(prompts[0])) all += t;
    EXPECT_EQ(all.find(kRunPosts) != std::string::npos, c.told) << all;
  }
}

// A heartbeat turn sends the grounding section and its prompt text, and posts nothing.
TEST_F(TurnPromptTest, HeartbeatSendsGroundingAndPromptText) {
  SdkAgent sdk;
  Setup setup;
  setup.prompt_text = "check the inbox";
  setup.grounding = "[Keelbrook Grounding]\nnone";
  const PromptResult r = run_turn(sdk, setup);
  EXPECT_TRUE(outcome_is<PromptOutcome::Ok>(r));
  EXPECT_EQ(r.source, PromptSource::heartbeat());
  const auto prompts = sdk.params_of("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompt_texts(prompts[0]),
            (std::vector<std::string>{"[Keelbrook Grounding]\nnone", "check the inbox"}));
  EXPECT_TRUE(stored_of_kind(*relay, 9).empty());
}

// The endings of a prompt without a control signal.
TEST_F(TurnPromptTest, PromptEndings) {
  struct Case {
    const char* name;
    std::vector<std::string> agent_args;
    config::DedupMode dedup;
    std::function<bool(const PromptResult&)> outcome;
    bool requeued;
    bool session_kept;
    std::string log;  // a line at target pool::prompt
  };
  const std::string label = "channel " + kChannelText;
  const std::vector<Case> cases = {
      {"silence",
       {"--prompt", "silent"},
       config::DedupMode::Queue,
       [](const PromptResult& r) { return outcome_is<PromptOutcome::Ok>(r); },
       false,
       true,
       "turn ended without a reply — nothing to publish"},
      {"agent error",
       {"--prompt", "error"},
       config::DedupMode::Queue,
       [](const PromptResult& r) {
         const auto* e = r.outcome.get_if<PromptOutcome::Error>();
         return e && e->error.is<acp::AcpError::AgentError>();
       },
       true,
       true,
       "session_prompt error: "},
      {"agent error, drop",
       {"--prompt", "error"},
       config::DedupMode::Drop,
       [](const PromptResult& r) { return outcome_is<PromptOutcome::Error>(r); },
       false,
       true,
       "session_prompt error: "},
      {"agent exited",
       {"--prompt", "exit"},
       config::DedupMode::Queue,
       [](const PromptResult& r) { return outcome_is<PromptOutcome::Exited>(r); },
       true,
       false,
       "agent 2 exited during prompt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    ctx->dedup_mode = c.dedup;
    SdkAgent sdk(c.agent_args);
    Setup setup;
    setup.batch = two_messages();
    const PromptResult r = run_turn(sdk, setup);
    EXPECT_TRUE(c.outcome(r));
    EXPECT_EQ(r.batch.has_value(), c.requeued);
    EXPECT_EQ(r.agent.sessions.sessions.contains(kChannel), c.session_kept);
    bool logged = false;
    for (const auto& m : messages(Level::kInfo, kPromptLogTarget)) logged |= m.starts_with(c.log);
    for (const auto& m : messages(Level::kError, kPromptLogTarget)) logged |= m.starts_with(c.log);
    EXPECT_TRUE(logged) << c.log;
    EXPECT_TRUE(stored_of_kind(*relay, 9).empty()) << "nothing is published";
  }
}

// The idle limit: a cancel that stops the agent keeps the session; one that cannot drain it
// forgets the session. Both hand the batch back.
TEST_F(TurnPromptTest, IdleLimitCancelsTheSession) {
  ctx->idle_timeout = std::chrono::seconds(1);
  {
    SdkAgent sdk({"--prompt", "wait"});
    Setup setup;
    setup.batch = two_messages();
    const PromptResult r = run_turn(sdk, setup);
    ASSERT_TRUE(outcome_is<PromptOutcome::Timeout>(r));
    EXPECT_EQ(r.outcome.get_if<PromptOutcome::Timeout>()->kind, TimeoutKind::kIdle);
    EXPECT_TRUE(r.batch.has_value());
    EXPECT_TRUE(r.agent.sessions.sessions.contains(kChannel));
    EXPECT_TRUE(logs.contains(Level::kWarn, kPromptLogTarget,
                              "idle timeout (1s) — cancelling session " + kSession));
    EXPECT_TRUE(logs.contains(Level::kWarn, kPromptLogTarget,
                              "turn cancelled for channel " + kChannelText));
    EXPECT_NE(sdk.raw().find("session/cancel"), std::string::npos);
  }
  {
    SdkAgent sdk({"--prompt", "hang"});
    Setup setup;
    setup.batch = two_messages();
    const PromptResult r = run_turn(sdk, setup);
    ASSERT_TRUE(outcome_is<PromptOutcome::Timeout>(r));
    EXPECT_TRUE(r.batch.has_value());
    EXPECT_FALSE(r.agent.sessions.sessions.contains(kChannel));
    bool logged = false;
    for (const auto& m : messages(Level::kError, kPromptLogTarget)) {
      logged |= m.starts_with("cancel_with_cleanup error: ");
    }
    EXPECT_TRUE(logged);
  }
  EXPECT_TRUE(stored_of_kind(*relay, 9).empty());
}

// The time limit: the agent gets its grace, the stop notice is posted, nothing is requeued; an
// agent that stops keeps its session, one that cannot be stopped loses all of them.
TEST_F(TurnPromptTest, TimeLimitStopsWithTheStopNotice) {
  ctx->max_turn_duration = std::chrono::seconds(1);
  {
    SdkAgent sdk({"--prompt", "wait"});
    Setup setup;
    setup.batch = two_messages();
    const PromptResult r = run_turn(sdk, setup);
    ASSERT_TRUE(outcome_is<PromptOutcome::Ok>(r));
    EXPECT_EQ(r.outcome.get_if<PromptOutcome::Ok>()->stop_reason, acp::StopReason::Cancelled);
    EXPECT_EQ(r.batch, std::nullopt);
    EXPECT_TRUE(r.agent.sessions.sessions.contains(kChannel));
    bool logged = false;
    for (const auto& m : messages(Level::kError, kPromptLogTarget)) {
      logged |= m.starts_with("turn reached the time limit (1s cap, silence ") &&
                m.find("recently_active=true") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    const auto notices = stored_of_kind(*relay, 9);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0]["content"].get<std::string>().starts_with("I stopped before finishing"));
  }
  {
    ctx->dedup_mode = config::DedupMode::Queue;
    SdkAgent sdk({"--prompt", "hang"});
    Setup setup;
    setup.batch = two_messages();
    setup.adjust = [](ResolvedTurn& turn) { turn.limits.time_limit_cancel_grace = 300ms; };
    const PromptResult r = run_turn(sdk, setup);
    ASSERT_TRUE(outcome_is<PromptOutcome::Timeout>(r));
    EXPECT_EQ(r.outcome.get_if<PromptOutcome::Timeout>()->kind, TimeoutKind::kHardActive);
    EXPECT_EQ(r.batch, std::nullopt) << "never requeued at the time limit";
    EXPECT_TRUE(r.agent.sessions.sessions.empty());
    EXPECT_FALSE(r.agent.sessions.heartbeat_session.has_value());
    EXPECT_EQ(stored_of_kind(*relay, 9).size(), 2u) << "a second stop notice";
  }
}

// The reasoning step before the prompt fails: nothing is sent, the session goes (not an agent
// answer), the batch comes back; the initial message of a new session is sent first and its
// answer never posted; an agent that exits on the initial message loses every session.
TEST_F(TurnPromptTest, ReasoningStepAndInitialMessage) {
  {
    SdkAgent sdk;
    Setup setup;
    setup.batch = two_messages();
    setup.reasoning_state = false;
    const PromptResult r = run_turn(sdk, setup);
    ASSERT_TRUE(outcome_is<PromptOutcome::Error>(r));
    EXPECT_TRUE(r.batch.has_value());
    EXPECT_FALSE(r.agent.sessions.sessions.contains(kChannel));
    EXPECT_TRUE(sdk.params_of("session/prompt").empty());
  }
  ctx->initial_message = "You are the team's helper.";
  {
    SdkAgent sdk({"--prompt", "reply", "--prompt", "silent"});
    Setup setup;
    setup.batch = two_messages();
    setup.new_session = true;
    const PromptResult r = run_turn(sdk, setup);
    ASSERT_TRUE(outcome_is<PromptOutcome::Ok>(r));
    const auto prompts = sdk.params_of("session/prompt");
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompt_texts(prompts[0]), (std::vector<std::string>{"You are the team's helper."}));
    EXPECT_TRUE(stored_of_kind(*relay, 9).empty()) << "the initial message's answer is not posted";
    EXPECT_TRUE(
        logs.contains(Level::kInfo, kSessionLogTarget,
                      "initial_message complete for channel " + kChannelText + ": EndTurn"));
  }
  {
    SdkAgent sdk({"--prompt", "exit"});
    Setup setup;
    setup.batch = two_messages();
    setup.new_session = true;
    const PromptResult r = run_turn(sdk, setup);
    EXPECT_TRUE(outcome_is<PromptOutcome::Exited>(r));
    EXPECT_TRUE(r.batch.has_value());
    EXPECT_TRUE(r.agent.sessions.sessions.empty());
  }
  {
    SdkAgent sdk;
    Setup setup;
    setup.batch = two_messages();
    const PromptResult r = run_turn(sdk, setup);
    EXPECT_EQ(sdk.params_of("session/prompt").size(), 1u) << "a kept session gets none";
    EXPECT_TRUE(outcome_is<PromptOutcome::Ok>(r));
  }
}

// Reaching the turn limit of a session rotates it and forgets the channel's conversation.
TEST_F(TurnPromptTest, TurnLimitRotatesTheSession) {
  ctx->max_turns_per_session = 1;
  SdkAgent sdk;
  Setup setup;
  setup.batch = two_messages();
  const PromptResult r = run_turn(sdk, setup);
  ASSERT_TRUE(outcome_is<PromptOutcome::Ok>(r));
  EXPECT_FALSE(r.agent.sessions.sessions.contains(kChannel));
  EXPECT_TRUE(logs.contains(Level::kInfo, kSessionLogTarget,
                            "rotating session for Channel(" + kChannelText + ") after EndTurn"));
  EXPECT_TRUE(ctx->conversations.is_reset(kChannel));
  EXPECT_EQ(stored_of_kind(*relay, 9).size(), 1u);
}

// Control signals that overtake the prompt: the prompt request reaches the agent first, then it
// is cancelled within the control grace; the batch comes back by signal.
TEST_F(TurnPromptTest, ControlSignalsDuringThePrompt) {
  struct Case {
    const char* name;
    std::string agent_mode;
    std::optional<ControlSignal> signal;  // none: the sender is dropped
    config::DedupMode dedup;
    bool cancelled;  // else the drain ran out
    std::optional<bool> requeued_steer;
    bool conversation_forgotten;
  };
  const std::vector<Case> cases = {
      {"steer", "wait", ControlSignal{ControlSignal::Steer{}}, config::DedupMode::Queue, true, true,
       false},
      {"interrupt, drop", "wait", ControlSignal{ControlSignal::Interrupt{}},
       config::DedupMode::Drop, true, std::nullopt, false},
      {"dropped sender", "wait", std::nullopt, config::DedupMode::Queue, true, std::nullopt, false},
      {"rotate", "wait", ControlSignal{ControlSignal::Rotate{}}, config::DedupMode::Queue, true,
       std::nullopt, true},
      {"switch model, agent stuck", "hang", ControlSignal{ControlSignal::SwitchModel{"model-b"}},
       config::DedupMode::Queue, false, false, false},
  };
  const base::Uuid other = *base::Uuid::parse("1f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx->dedup_mode = c.dedup;
    SdkAgent sdk({"--prompt", c.agent_mode});
    Setup setup;
    setup.batch = two_messages();
    setup.signal = c.signal;
    setup.control = true;
    setup.adjust = [&](ResolvedTurn& turn) { turn.agent.sessions.sessions[other] = "other"; };
    const auto conversations_before = ctx->conversations.is_reset(kChannel);
    const PromptResult r = run_turn(sdk, setup);
    EXPECT_EQ(sdk.params_of("session/prompt").size(), 1u) << "the prompt went out first";
    EXPECT_NE(sdk.raw().find("session/cancel"), std::string::npos);
    if (c.cancelled) {
      EXPECT_TRUE(outcome_is<PromptOutcome::Cancelled>(r));
    } else {
      ASSERT_TRUE(outcome_is<PromptOutcome::CancelDrainTimeout>(r));
      EXPECT_EQ(r.outcome.get_if<PromptOutcome::CancelDrainTimeout>()->limit, 1s);
    }
    EXPECT_EQ(r.batch.has_value(), c.requeued_steer.has_value());
    if (r.batch && c.requeued_steer) {
      EXPECT_EQ(r.batch->steer, *c.requeued_steer);
    }
    EXPECT_FALSE(r.agent.sessions.sessions.contains(kChannel));
    EXPECT_TRUE(r.agent.sessions.sessions.contains(other)) << "only the source's session goes";
    EXPECT_EQ(ctx->conversations.is_reset(kChannel),
              c.conversation_forgotten || conversations_before);
    if (c.signal && std::holds_alternative<ControlSignal::SwitchModel>(c.signal->value)) {
      EXPECT_EQ(r.agent.configured_model, "model-b");
      EXPECT_TRUE(r.agent.model_switched);
    }
    EXPECT_TRUE(stored_of_kind(*relay, 9).empty());
  }
}

// A signal that comes after the agent answered: the reply is still published; `Rotate` then
// forgets the session and the conversation, `Cancel` keeps them.
TEST_F(TurnPromptTest, SignalAfterTheAnswerPublishesTheReply) {
  struct Case {
    ControlSignal signal;
    bool session_kept;
  };
  const std::vector<Case> cases = {{ControlSignal{ControlSignal::Cancel{}}, true},
                                   {ControlSignal{ControlSignal::Rotate{}}, false}};
  std::size_t published = 0;
  for (const Case& c : cases) {
    SdkAgent sdk;
    auto ended = run([&]() -> runtime::awaitable<std::pair<TurnEnding, SessionState>> {
      auto [client, init] = co_await sdk.start();
      OwnedAgent agent(std::move(client), kSlot, "test-agent", 1, std::nullopt);
      agent.sessions.sessions[kChannel] = kSession;
      auto [tx, rx] = runtime::unbounded_channel<PromptResult>();
      ResolvedTurn turn{
          .results = tx,
          .hold = std::nullopt,
          .completion = std::nullopt,
          .liveness = std::nullopt,
          .reactions = std::nullopt,
          .agent = std::move(agent),
          .turn_id = std::string("turn-2"),
          .batch = two_messages(),
          .prompt_text = std::nullopt,
          .source = PromptSource::channel(kChannel),
          .context = ctx,
          .control = std::nullopt,
          .early = {},
          .routing_enabled = false,
          .managers = {},
          .session_id = kSession,
          .new_session = false,
          .core_section = std::nullopt,
          .canvas_section = std::nullopt,
          .grounding_section = std::nullopt,
          .scope_to_record = std::nullopt,
          .reaction_targets = {},
          .clock = TurnClock(),
          .limits = {},
      };
      turn.limits.posts = test_post_limits();
      std::vector<std::string> blocks{std::string("hello")};
      auto prompting = turn.agent.client.session_prompt_blocks_with_idle_timeout(
          kSession, std::move(blocks), 30s, 60s);
      auto answered = co_await std::move(prompting);
      SESSION_CO_ASSERT(answered.has_value());
      TurnEnding signalled = co_await end_on_control_signal(turn, c.signal);
      co_return std::make_pair(std::move(signalled), std::move(turn.agent.sessions));
    }());
    const TurnEnding& ending = ended.first;
    const SessionState& sessions = ended.second;
    ASSERT_NE(ending.outcome.get_if<PromptOutcome::Ok>(), nullptr);
    EXPECT_EQ(ending.batch, std::nullopt);
    EXPECT_EQ(sessions.sessions.contains(kChannel), c.session_kept);
    EXPECT_EQ(ctx->conversations.is_reset(kChannel), !c.session_kept);
    EXPECT_EQ(stored_of_kind(*relay, 9).size(), ++published);
  }
}

}  // namespace
}  // namespace tavrel::pool::test

namespace tavrel::pool::test {
namespace {

// Waits for the observer record of the session/prompt request written to the agent.
runtime::awaitable<bool> prompt_written(
    runtime::BroadcastReceiver<observer::SharedEvent>& records) {
  for (;;) {
    auto record = co_await records.recv();
    if (!record) co_return false;
    if ((*record)->kind == "acp_write" &&
        (*record)->payload.value("method", "") == "session/prompt") {
      co_return true;
    }
  }
}

// A turn task aborted while its prompt runs (shutdown) sends no result, and its guards still act:
// "turn_completed" is emitted and the batch's reactions are withdrawn.
TEST_F(TurnPromptTest, AbortedTurnStillReleasesItsGuards) {
  SdkAgent sdk({"--prompt", "hang"});
  Setup setup;
  setup.batch = two_messages();
  setup.control = true;
  const std::string target = setup.batch->events[0].event.id.to_hex();
  run([&]() -> runtime::awaitable<void> {
    auto [client, init] = co_await sdk.start(client_options());
    auto records = bus.subscribe();
    auto [tx, rx] = runtime::unbounded_channel<PromptResult>();
    ResolvedTurn turn = build_turn(std::move(client), setup, tx);
    auto ex = co_await boost::asio::this_coro::executor;
    turn.reactions.emplace(std::vector<std::string>{target}, make_client(), ex, test_post_limits());
    auto task = runtime::spawn(ex, run_turn_prompt(std::move(turn)));
    auto waiting = prompt_written(records);
    auto written = co_await runtime::with_timeout(5s, std::move(waiting));
    SESSION_CO_ASSERT(written.has_value() && *written);
    task.abort();
    auto ended = co_await task.join();
    EXPECT_TRUE(ended.aborted());
    EXPECT_FALSE(rx.try_recv().has_value()) << "an aborted turn sends no result";
  }());
  EXPECT_EQ(observed("turn_completed").size(), 1u);
  const auto removal_lookups = [&] {
    std::size_t n = 0;
    for (const auto& seen : relay->requests("/query")) {
      const std::string body = seen.body.dump();
      n +=
          body.find(target) != std::string::npos && body.find("\"kinds\":[7]") != std::string::npos;
    }
    return n;
  };
  run([&]() -> runtime::awaitable<void> {
    const auto deadline = runtime::Clock::now() + 5s;
    while (removal_lookups() == 0 && runtime::Clock::now() < deadline) {
      co_await runtime::sleep(10ms);
    }
  }());
  EXPECT_GT(removal_lookups(), 0u) << "the reactions' removal looked them up";
}

// "💬" goes on the targets ten at a time: the eleventh add starts only once the first group's
// answers (each held back 150 ms by the relay) have come.
TEST_F(TurnPromptTest, WorkingReactionsGoInGroupsOfTen) {
  for (int i = 0; i < 25; ++i) {
    relay->script(
        "/events",
        {.delay = 150ms, .status = 200, .body = R"({"accepted":true})", .store_event = true});
  }
  SdkAgent sdk({"--prompt", "silent"});
  Setup setup;
  setup.batch = two_messages();
  for (int i = 0; i < 25; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", i);
    setup.reaction_targets.push_back(std::string(62, '0') + digits);
  }
  run_turn(sdk, setup);
  await_stored(7, 25);
  const auto adds = relay->requests("/events");
  ASSERT_EQ(adds.size(), 25u);
  for (std::size_t i = 10; i < 25; ++i) {
    const std::size_t group_start = i < 20 ? 0 : 10;
    EXPECT_GE(adds[i].at - adds[group_start].at, 150ms) << "add " << i;
  }
  for (const json& e : stored_of_kind(*relay, 7)) EXPECT_EQ(e["content"], working_emoji());
}

}  // namespace
}  // namespace tavrel::pool::test
