// The conversation a turn's batch belongs to and the profiles of its people: the thread around
// the batch's last event when it has a thread root, else the direct-message conversation in a
// direct-message channel, else the channel's recent messages (history.hpp); then one profile
// lookup for the batch's authors and mentions, the history's authors and the agent's owner
// (profiles.hpp).
//
// Runs on the calling turn's task and keeps nothing between calls. Never fails: a read that
// fails leaves its part out. A thread root that is not 64 hex digits gives a warning (target
// "tavrel_acp::pool", field `channel_id`) and no conversation at all, rather than the channel's
// messages. A channel without channel information is read as a channel, not as a direct
// message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pool/prompt_context.hpp"
#include "queue/batch.hpp"
#include "queue/prompt_records.hpp"
#include "runtime/poll.hpp"

namespace tavrel::pool {

// A conversation read and the profile lookup that followed it.
struct ConversationReading {
  std::optional<queue::ConversationContext> conversation;
  std::optional<queue::ProfileLookup> profiles;
};

// Exactly 64 characters, each a digit or a letter a to f in either case.
bool is_valid_thread_root(std::string_view root);

// The history of the batch (nothing with a limit of 0 or an empty batch). A truncated thread
// also asks the relay for its total.
runtime::awaitable<std::optional<queue::ConversationContext>> fetch_conversation_context(
    queue::FlushBatch batch, std::optional<queue::PromptChannelInfo> channel_info,
    PromptContext context);

// The keys of the batch and the conversation, the owner's key appended when the list does not
// hold it yet, and their profiles.
runtime::awaitable<std::optional<queue::ProfileLookup>> fetch_prompt_profiles(
    std::vector<queue::BatchEvent> events, std::optional<queue::ConversationContext> conversation,
    PromptContext context);

// The conversation read, then the profile lookup.
runtime::awaitable<ConversationReading> read_conversation(
    queue::FlushBatch batch, std::optional<queue::PromptChannelInfo> channel_info,
    PromptContext context);

}  // namespace tavrel::pool
