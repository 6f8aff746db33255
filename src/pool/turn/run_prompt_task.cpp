/*
 * Runs one turn in two steps. `prepare_turn` works on the bundled inputs and may end the turn
 * itself. When it yields a PreparedTurn, `hand_over` merges the inputs, the preparation and the
 * prompt limits into what `run_turn_prompt` needs.
 */
#include "pool/turn/run_prompt_task.hpp"

#include <utility>

#include "pool/turn/turn_prompt.hpp"

namespace tavrel::pool {

runtime::awaitable<void> run_prompt_task(
    OwnedAgent agent, std::optional<runtime::OneshotReceiver<ControlSignal>> control,
    std::string turn_id, std::optional<queue::FlushBatch> batch,
    std::optional<std::string> prompt_text, SharedPromptContext context,
    runtime::UnboundedSender<PromptResult> results, TurnLimits limits) {
  // The inputs are gathered into one TurnInputs so both steps share them. It is passed to
  // `prepare_turn` without being moved, so it is still whole for `hand_over`.
  TurnInputs in{.agent = std::move(agent),
                .control = std::move(control),
                .turn_id = std::move(turn_id),
                .batch = std::move(batch),
                .prompt_text = std::move(prompt_text),
                .context = std::move(context),
                .results = std::move(results)};
  auto preparing = prepare_turn(in, limits);
  std::optional<PreparedTurn> prepared = co_await std::move(preparing);
  // No preparation means the turn ended during preparation, so nothing further runs.
  if (!prepared) co_return;
  auto prompting =
      run_turn_prompt(hand_over(std::move(in), std::move(*prepared), std::move(limits.prompt)));
  co_await std::move(prompting);
}

}  // namespace tavrel::pool
