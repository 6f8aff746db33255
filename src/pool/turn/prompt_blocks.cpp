/*
 * Builds the text blocks sent as one prompt. For a batch, `assemble_batch_prompt` resolves the
 * channel, joins the turn context, and drops the workspace overview for agent senders. It then
 * checks for a slash command, formats the batch's sections from views into the context, and asks
 * hosted task routing for a paragraph unless a slash command was found. `prompt_text_blocks` does
 * the same ordering for a plain-text turn, using only the grounding section. Both end in
 * `order_prompt_blocks`, which fixes where the optional leading blocks go relative to the
 * formatted sections.
 */
#include "pool/turn/prompt_blocks.hpp"

#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "date_time.hpp"
#include "keelbrook_protocol/decisions.hpp"
#include "keelbrook_protocol/task_routing.hpp"
#include "pool/context/profiles.hpp"
#include "pool/context/turn_context_join.hpp"
#include "pool/framing/system_prompt.hpp"
#include "queue/event_block.hpp"
#include "queue/prompt_text.hpp"
#include "resume.hpp"
#include "run_emitter/run_shared.hpp"
#include "task_routing/input.hpp"
#include "task_routing/paragraph.hpp"

namespace tavrel::pool {
namespace {

// The names people are known by in the turn, for the slash-command check: display names and
// NIP-05 identifiers of the profiles.
std::vector<std::string> profile_names(const std::optional<queue::ProfileLookup>& profiles) {
  std::vector<std::string> names;
  // No profile lookup gives an empty list.
  if (!profiles) return names;
  for (const auto& [key, profile] : *profiles) {
    // Empty names are skipped; duplicates across profiles are kept.
    if (profile.display_name && !profile.display_name->empty()) {
      names.push_back(*profile.display_name);
    }
    if (profile.nip05 && !profile.nip05->empty()) names.push_back(*profile.nip05);
  }
  return names;
}

// Whether the turn's run is journalled: only then does the platform's command-line tool tag the
// agent's own channel posts with the run, so only then is the agent told so.
bool run_is_journalled(const acp::AcpClient& client) {
  // A client without run progress is treated as not journalled.
  if (!client.run_progress) return false;
  const auto run = run_emitter::shared_run(*client.run_progress);
  return run && run->place().journal_enabled;
}

// The task-route paragraph, when hosted task routing is on and the batch gives a router input.
runtime::awaitable<std::optional<std::string>> route_paragraph(ResolvedTurn& turn,
                                                               const TurnContext& context,
                                                               std::string_view agent_key,
                                                               bool direct_message) {
  // The caller guarantees a batch; this dereference assumes one.
  const queue::FlushBatch& batch = *turn.batch;
  const queue::ProfileLookup* profiles =
      context.reading.profiles ? &*context.reading.profiles : nullptr;
  const queue::ConversationContext* conversation =
      context.reading.conversation ? &*context.reading.conversation : nullptr;
  const task_routing::Turn who{agent_key, profiles, direct_message};
  auto input = task_routing::input(batch, conversation, who);
  // With no router input, no paragraph is added and `decide` is never called.
  if (!input) co_return std::nullopt;
  // Copied now because `input` is moved into `decide` below.
  const auto addressed = input->addressed;

  const auto asked_at = std::chrono::steady_clock::now();
  // A route already read by the gate is reused, so only a turn without one calls `decide`. The
  // reused case logs a latency near zero.
  std::optional<keelbrook::task_routing::TaskRoute> route = turn.early.route;
  if (!route) route = co_await task_routing::decide(std::move(*input), turn.limits.decide);
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked_at);

  // One info line per routed turn. The ask, by and addressed fields appear only when present.
  std::vector<log::Field> fields{{"decided", route.has_value()}};
  if (route && route->ask)
    fields.emplace_back("ask", keelbrook::task_routing::wire_name(*route->ask));
  if (route && route->by) fields.emplace_back("by", keelbrook::decisions::wire_name(*route->by));
  if (addressed) fields.emplace_back("addressed", keelbrook::task_routing::wire_name(*addressed));
  fields.emplace_back("latency_ms", static_cast<std::int64_t>(latency.count()));
  log::emit(log::Level::kInfo, kTaskRoutingLogTarget, "hosted task route", std::move(fields));

  // The route may still be empty here when `decide` gave none; the paragraph is built either way.
  co_return task_routing::prompt_addressed(route, batch, addressed);
}

}  // namespace

std::vector<std::string> order_prompt_blocks(std::optional<std::string> slash_command,
                                             std::optional<std::string> resume_block,
                                             std::optional<std::string> grounding_section,
                                             std::optional<std::string> route_paragraph,
                                             std::vector<std::string> sections) {
  std::vector<std::string> blocks;
  // Four extra slots, one per optional leading block, so filling never reallocates.
  blocks.reserve(sections.size() + 4);
  // The order is fixed: slash command, resume block, grounding, route paragraph, then the
  // sections. With only grounding and two sections the result is [grounding, s1, s2]. Empty blocks
  // leave no gap.
  for (auto* block : {&slash_command, &resume_block, &grounding_section, &route_paragraph}) {
    if (*block) blocks.push_back(std::move(**block));
  }
  for (auto& section : sections) blocks.push_back(std::move(section));
  return blocks;
}

runtime::awaitable<std::vector<std::string>> assemble_batch_prompt(ResolvedTurn& turn) {
  const PromptContext& ctx = *turn.context;
  const queue::FlushBatch& batch = *turn.batch;

  auto resolving = ctx.channel_info.resolve(batch.channel);
  const std::optional<queue::PromptChannelInfo> channel_info = co_await std::move(resolving);
  const bool direct_message = channel_info && channel_info->channel_type == "dm";

  auto joining = turn_context_join(turn.early, batch, channel_info, turn.context, turn.managers);
  TurnContext context = co_await std::move(joining);
  const queue::ProfileLookup* profiles =
      context.reading.profiles ? &*context.reading.profiles : nullptr;
  // A batch written by another agent gets no workspace overview.
  if (sender_is_agent(batch.events, profiles)) context.workspace_pulse.reset();

  // The profile names let the slash-command check tell names in the message apart from commands.
  auto slash = queue::slash_command_for_batch(batch, profile_names(context.reading.profiles));
  if (slash) {
    LOG_INFO(kPromptLogTarget, "slash-command pass-through", {"channel", batch.channel.to_string()},
             {"command", *slash});
  }

  const std::string agent_key = ctx.keys.public_key().to_hex();
  const std::optional<std::string> owner_key =
      ctx.owner_pubkey ? std::optional<std::string>(ctx.owner_pubkey->to_hex()) : std::nullopt;
  std::optional<std::string> date_time_line;
  if (ctx.date_time_display) {
    // Flooring to whole seconds keeps sub-second noise out of the date line.
    date_time_line = date_time::context_line(
        *ctx.date_time_display,
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  }
  // The views point into the optionals they are given. Every source here — `ctx`, `turn`, and the
  // locals — lives until `format_prompt` returns.
  auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  queue::PromptInputs inputs;
  inputs.base_prompt = view(ctx.base_prompt);
  inputs.system_prompt = view(ctx.system_prompt);
  inputs.team_instructions = view(ctx.team_instructions);
  inputs.memory_section = view(turn.core_section);
  inputs.canvas_section = view(turn.canvas_section);
  inputs.workroom_repositories = view(context.workroom_repositories);
  inputs.workspace_pulse = view(context.workspace_pulse);
  inputs.date_time_line = view(date_time_line);
  inputs.manager_key = view(owner_key);
  inputs.agent_key = agent_key;
  // Like the views, these pointers are into locals and must not be kept past `format_prompt`.
  inputs.channel_info = channel_info ? &*channel_info : nullptr;
  inputs.conversation = context.reading.conversation ? &*context.reading.conversation : nullptr;
  inputs.profiles = profiles;
  inputs.manager_keys = &context.manager_keys;
  inputs.system_prompt_supported = turn.agent.has_system_prompt_support();
  inputs.run_posts = run_is_journalled(turn.agent.client);
  std::vector<std::string> sections = queue::format_prompt(batch, inputs);

  std::optional<std::string> paragraph;
  // A slash command is passed through without a routing paragraph, and a disabled router is never
  // asked.
  if (!slash && turn.routing_enabled) {
    auto routing = route_paragraph(turn, context, agent_key, direct_message);
    paragraph = co_await std::move(routing);
  }
  // The resume block comes from the batch itself. `grounding_section` is copied because `turn` is
  // borrowed.
  co_return order_prompt_blocks(std::move(slash), resume::resuming_block_for_batch(batch),
                                turn.grounding_section, std::move(paragraph), std::move(sections));
}

std::vector<std::string> prompt_text_blocks(const ResolvedTurn& turn) {
  // `prompt_text` must hold a value. Without system-prompt support the base prompt is prefixed to
  // the text, to reach the agent another way.
  std::string text = prepend_base_for_legacy(turn.agent.has_system_prompt_support(),
                                             turn.context->base_prompt, *turn.prompt_text);
  // A text turn gets no slash command, resume block or route paragraph; only grounding can come
  // before its text.
  return order_prompt_blocks(std::nullopt, std::nullopt, turn.grounding_section, std::nullopt,
                             {std::move(text)});
}

}  // namespace tavrel::pool
