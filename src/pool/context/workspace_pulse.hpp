// The workspace pulse of a turn: whose pulse it is (the author of the batch's last event, never
// the agent itself), which channels the agent knows (the channel-information cache's snapshot,
// read without querying), and the gathering (pulse/gather.hpp) under the pulse's time limit.
//
// Runs on the turn's task as one of the turn's context reads. Never fails: the switch off, an
// empty batch, a batch whose last event is the agent's own, or any failure of the gathering
// gives no section; only running out of time is logged (debug, target "tavrel_acp::pool",
// message "workspace pulse timed out; omitted", field `channel`).
#pragma once

#include <optional>
#include <string>

#include "pool/context/prompt_context.hpp"
#include "queue/batch.hpp"
#include "queue/prompt_records.hpp"
#include "runtime/poll.hpp"

namespace tavrel::pool {

// The "[Workspace Pulse]" section for the batch, or none.
runtime::awaitable<std::optional<std::string>> fetch_workspace_pulse(
    queue::FlushBatch batch, std::optional<queue::PromptChannelInfo> channel_info,
    SharedPromptContext context);

}  // namespace tavrel::pool
