// The context join of an accepted turn: the four reads that fill the turn's prompt beyond its
// batch, run side by side on the turn's own task and awaited together: the conversation with the
// profiles of its people (taken from the turn's early reading when it has one, without a search),
// the workspace pulse, the workroom repositories and the manager keys of the batch.
//
// The join has no time limit of its own: each read runs under its own limits, and none is
// cancelled because another finished or failed, so the slowest read sets the join's duration.
// The reads share no mutable state. Never fails: a read that fails leaves its part out. Dropping
// the pulse of a batch whose sender is an agent is the caller's business.
#pragma once

#include <optional>
#include <string>

#include "pool/context/conversation_read.hpp"
#include "pool/context/manager_keys.hpp"
#include "pool/context/prompt_context.hpp"
#include "queue/batch.hpp"
#include "queue/prompt_records.hpp"
#include "runtime/poll.hpp"

namespace tavrel::pool {

struct TurnContext {
  // The conversation and the profiles of its people.
  ConversationReading reading;
  std::optional<std::string> workspace_pulse;
  std::optional<std::string> workroom_repositories;
  queue::KeySet manager_keys;
};

// `early` is the turn's early reading (its `read` flag clear when there was none); the other
// arguments are the inputs of the four reads.
runtime::awaitable<TurnContext> turn_context_join(
    EarlyReading early, queue::FlushBatch batch,
    std::optional<queue::PromptChannelInfo> channel_info, SharedPromptContext context,
    ManagerKeySettings managers);

}  // namespace tavrel::pool
