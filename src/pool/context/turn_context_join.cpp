/*
 * Fills a turn's prompt context by starting four reads (the conversation with its profiles, the
 * workspace pulse, the workroom repositories and the batch's manager keys) and awaiting them
 * together through runtime::join. The elements of the joined tuple land in TurnContext's fields in
 * the order the reads are passed.
 */
#include "pool/context/turn_context_join.hpp"

#include <tuple>
#include <utility>

#include "pool/context/workroom_repositories.hpp"
#include "pool/context/workspace_pulse.hpp"
#include "runtime/join.hpp"

namespace tavrel::pool {
namespace {

// The early reading's conversation and profiles as they are, else a fresh read.
runtime::awaitable<ConversationReading> conversation_and_profiles(
    EarlyReading early, queue::FlushBatch batch,
    std::optional<queue::PromptChannelInfo> channel_info, SharedPromptContext context) {
  // An early reading already carries both parts, so it is used as it is, even when a part is
  // empty, and no second search is made.
  if (early.read) {
    co_return ConversationReading{std::move(early.conversation), std::move(early.profiles)};
  }
  co_return co_await read_conversation(std::move(batch), std::move(channel_info),
                                       std::move(context));
}

}  // namespace

runtime::awaitable<TurnContext> turn_context_join(
    EarlyReading early, queue::FlushBatch batch,
    std::optional<queue::PromptChannelInfo> channel_info, SharedPromptContext context,
    ManagerKeySettings managers) {
  auto conversation = conversation_and_profiles(std::move(early), batch, channel_info, context);
  auto pulse = fetch_workspace_pulse(batch, channel_info, context);
  auto repositories = fetch_workroom_repositories(batch, channel_info, context);
  // The batch is moved only into this last read; the three reads before it took copies.
  auto keys = manager_keys(std::move(managers), std::move(batch));
  auto joined = co_await runtime::join(std::move(conversation), std::move(pulse),
                                       std::move(repositories), std::move(keys));
  co_return TurnContext{std::move(std::get<0>(joined)), std::move(std::get<1>(joined)),
                        std::move(std::get<2>(joined)), std::move(std::get<3>(joined))};
}

}  // namespace tavrel::pool
