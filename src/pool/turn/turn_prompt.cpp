#include "pool/turn/turn_prompt.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "pool/agents/hand_back.hpp"
#include "pool/framing/system_prompt.hpp"
#include "pool/posts/turn_metric.hpp"
#include "pool/session/reasoning.hpp"
#include "pool/turn/prompt_blocks.hpp"
#include "pool/turn/turn_end.hpp"
#include "reasoning/task_class.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/select.hpp"

namespace tavrel::pool {
namespace {

using PromptAnswer = expected<acp::StopReason, acp::AcpError>;

// Aborts the running prompt when the turn task goes away mid-race (an abort at shutdown).
class AbortPromptOnExit {
 public:
  explicit AbortPromptOnExit(runtime::AbortHandle task) : task_(std::move(task)) {}
  AbortPromptOnExit(const AbortPromptOnExit&) = delete;
  AbortPromptOnExit& operator=(const AbortPromptOnExit&) = delete;
  ~AbortPromptOnExit() { task_.abort(); }

 private:
  runtime::AbortHandle task_;
};

// What won the race: the prompt's answer, or the control signal.
using RaceResult = std::variant<PromptAnswer, ControlSignal>;

PromptAnswer answer_of(runtime::TaskOutcome<PromptAnswer> outcome) {
  // The prompt's own failure is the turn's: it ends the turn task as it would have inline.
  if (outcome.failed() && outcome.exception) std::rethrow_exception(outcome.exception);
  if (!outcome.finished() || !outcome.value) {
    throw std::logic_error("the prompt task ended without an answer");
  }
  return std::move(*outcome.value);
}

// Runs the prompt against the control signal, the prompt always looked at first. The prompt runs
// as a task of its own over the agent client (shared for the race, so a turn task dropped
// mid-race leaves the prompt a live client until its abort lands); the control signal is
// watched only once that task has begun, so a signal already waiting still lets the prompt
// request reach the agent first. A signal that wins stops the prompt task at its current wait:
// the agent's lines it had not read stay queued for the cancellation's drain.
runtime::awaitable<RaceResult> race_prompt(ResolvedTurn& turn, std::vector<std::string> blocks) {
  const PromptContext& ctx = *turn.context;
  if (!turn.control) {
    auto prompting = turn.agent.client.session_prompt_blocks_with_idle_timeout(
        turn.session_id, std::move(blocks), ctx.idle_timeout, ctx.max_turn_duration);
    co_return RaceResult(co_await std::move(prompting));
  }

  auto client = std::make_shared<acp::AcpClient>(std::move(turn.agent.client));
  auto [begun_tx, begun_rx] = runtime::oneshot<std::monostate>();
  auto ex = co_await boost::asio::this_coro::executor;
  auto prompt = runtime::spawn(
      ex,
      [client, begun = std::move(begun_tx), session = turn.session_id, blocks = std::move(blocks),
       idle = ctx.idle_timeout,
       longest = ctx.max_turn_duration]() mutable -> runtime::awaitable<PromptAnswer> {
        (void)begun.send(std::monostate{});
        co_return co_await client->session_prompt_blocks_with_idle_timeout(
            std::move(session), std::move(blocks), idle, longest);
      });
  AbortPromptOnExit abort_on_exit(prompt.abort_handle());

  std::optional<runtime::TaskOutcome<PromptAnswer>> finished;
  std::optional<ControlSignal> signal;
  {
    runtime::Select select(runtime::SelectOrder::kPriority);
    auto done = select.add(prompt);
    auto begun = select.add(begun_rx);
    if (co_await select.wait() == done.index()) {
      finished = select.take(done);
    } else {
      (void)select.take(begun);
    }
  }
  if (!finished) {
    runtime::Select select(runtime::SelectOrder::kPriority);
    auto done = select.add(prompt);
    auto control = select.add(*turn.control);
    if (co_await select.wait() == done.index()) {
      finished = select.take(done);
    } else {
      signal = control_signal_or_cancel(select.take(control));
    }
  }
  if (signal) {
    prompt.abort();
    auto stopped = co_await prompt.join();
    if (stopped.failed() && stopped.exception) std::rethrow_exception(stopped.exception);
  }
  turn.agent.client = std::move(*client);
  if (signal) co_return RaceResult(std::move(*signal));
  co_return RaceResult(answer_of(std::move(*finished)));
}

// Sends the configured first message of a new channel session; its answer is never posted.
runtime::awaitable<expected<void, acp::AcpError>> send_initial_message(ResolvedTurn& turn) {
  const PromptContext& ctx = *turn.context;
  const std::string channel = turn.source.channel_id()->to_string();
  LOG_INFO(kSessionLogTarget,
           "sending initial_message to session " + turn.session_id + " for channel " + channel);
  const bool support = turn.agent.has_system_prompt_support();
  std::string text = prepend_base_for_legacy(support, ctx.base_prompt, *ctx.initial_message);
  text = prepend_canvas_for_legacy(support, turn.canvas_section, std::move(text));
  auto sending = turn.agent.client.session_prompt_blocks_with_idle_timeout(
      turn.session_id, {std::move(text)}, ctx.idle_timeout, ctx.max_turn_duration);
  auto sent = co_await std::move(sending);
  if (!sent) co_return unexpected(std::move(sent).error());
  LOG_INFO(kSessionLogTarget, "initial_message complete for channel " + channel + ": " +
                                  std::string(acp::stop_reason_name(*sent)));
  co_return expected<void, acp::AcpError>{};
}

runtime::awaitable<TurnEnding> run_to_ending(ResolvedTurn& turn) {
  const PromptContext& ctx = *turn.context;
  const auto requeue = [&] { return requeue_when_queueing(ctx.dedup_mode, turn.batch); };

  if (turn.new_session && turn.source.channel_id() && ctx.initial_message) {
    auto applying =
        apply_session_reasoning(turn.session_id, turn.agent, ctx, core::ReasoningTaskType::Chat);
    if (auto applied = co_await std::move(applying); !applied) {
      co_return TurnEnding{
          {PromptOutcome::Error{std::move(applied).error()}}, requeue(), std::nullopt};
    }
    auto sending = send_initial_message(turn);
    if (auto sent = co_await std::move(sending); !sent) {
      co_return co_await end_failed_initial_message(turn, std::move(sent).error());
    }
  }

  if (!turn.batch && !turn.prompt_text) {
    LOG_ERROR(kPoolLogTarget, "run_prompt_task: no batch and no prompt_text — returning agent");
    co_return TurnEnding{
        {PromptOutcome::Error{acp::AcpError::protocol("no batch and no prompt_text")}},
        std::nullopt,
        std::nullopt};
  }
  std::vector<std::string> blocks;
  if (turn.batch) {
    blocks = co_await assemble_batch_prompt(turn);
  } else {
    blocks = prompt_text_blocks(turn);
  }

  const auto task =
      turn.batch ? reasoning::task_for_batch(*turn.batch) : core::ReasoningTaskType::Chat;
  auto applying = apply_session_reasoning(turn.session_id, turn.agent, ctx, task);
  if (auto applied = co_await std::move(applying); !applied) {
    if (!applied.error().is<acp::AcpError::AgentError>()) {
      turn.agent.sessions.invalidate(turn.source);
    }
    co_return TurnEnding{
        {PromptOutcome::Error{std::move(applied).error()}}, requeue(), std::nullopt};
  }

  if (!turn.reaction_targets.empty()) {
    auto ex = co_await boost::asio::this_coro::executor;
    runtime::spawn(ex, add_reactions(ctx.rest_client, turn.reaction_targets,
                                     std::string(kWorkingEmoji), turn.limits.posts))
        .detach();
  }

  LOG_INFO(kPromptLogTarget, "turn starting for " + prompt_label(turn.source));
  turn.clock.agent_start_ms = turn.clock.elapsed_ms(std::chrono::steady_clock::now());

  RaceResult raced = co_await race_prompt(turn, std::move(blocks));
  if (auto* signal = std::get_if<ControlSignal>(&raced)) {
    co_return co_await end_on_control_signal(turn, std::move(*signal));
  }
  PromptAnswer answer = std::get<PromptAnswer>(std::move(raced));
  if (answer) co_return co_await end_completed_prompt(turn, *answer);
  co_return co_await end_failed_prompt(turn, std::move(answer).error());
}

// The usage and the metric of a turn whose prompt went out (the metric as a detached post),
// then the one result.
runtime::awaitable<void> hand_back(ResolvedTurn& turn, TurnEnding ending) {
  const PromptContext& ctx = *turn.context;
  if (ending.metric) {
    TurnMetricInputs inputs = turn_metric_inputs(ctx);
    inputs.usage = turn.agent.client.take_turn_usage();
    inputs.turn_id = turn.turn_id;
    inputs.channel = turn.source.channel_id();
    inputs.timing = turn.clock.timing();
    inputs.stop_reason = *ending.metric;
    auto ex = co_await boost::asio::this_coro::executor;
    runtime::spawn(ex,
                   publish_agent_turn_metric(ctx.rest_client, std::move(inputs), turn.limits.posts))
        .detach();
  }
  send_prompt_result(turn.results, turn.turn_id, std::move(turn.agent), turn.source,
                     std::move(ending.outcome), std::move(ending.batch));
}

}  // namespace

runtime::awaitable<void> run_turn_prompt(ResolvedTurn turn) {
  TurnEnding ending = co_await run_to_ending(turn);
  co_await hand_back(turn, std::move(ending));
  // After the result, in this order.
  turn.reactions.reset();
  turn.liveness.reset();
  turn.completion.reset();
  if (turn.hold) {
    boost::system::error_code ignored;
    turn.hold->close(ignored);
    turn.hold.reset();
  }
}

}  // namespace tavrel::pool
