// The workroom repositories of a turn: the "[Workroom Repositories]" section of the batch's
// channel (workroom_repos.hpp) under its time limit.
//
// A channel known to be anything but a "stream" channel (a direct-message or private channel)
// gets no section and no search; a channel whose type is not resolved is searched. Runs on the
// turn's task as one of the turn's context reads. Never fails: a relay error gives no section
// silently; running out of time is logged (debug, target "tavrel_acp::pool", message "workroom
// repositories timed out; omitted", field `channel`).
#pragma once

#include <optional>
#include <string>

#include "pool/context/prompt_context.hpp"
#include "queue/batch.hpp"
#include "queue/prompt_records.hpp"
#include "runtime/poll.hpp"

namespace tavrel::pool {

runtime::awaitable<std::optional<std::string>> fetch_workroom_repositories(
    queue::FlushBatch batch, std::optional<queue::PromptChannelInfo> channel_info,
    SharedPromptContext context);

}  // namespace tavrel::pool
