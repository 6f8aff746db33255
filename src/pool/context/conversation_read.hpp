// The conversation a turn's batch belongs to and the profiles of its people: the thread around
// the batch's last event when it has a thread root, else the direct-message conversation in a
// direct-message channel, else the channel's recent messages (history.hpp); then one profile
// lookup for the batch's authors and mentions, the history's authors and the agent's owner
// (profiles.hpp).
//
// The early reading (`read_early`) is what the turn runner asks for at its task-routing gate,
// before a turn is accepted, when the batch may end without a turn: the same reading, whether the
// batch's last message is written to someone other than this agent, and, with hosted task
// routing on and the message not written to someone else, the task router's route. The turn's
// context join later takes the conversation and profiles from it instead of reading again.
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

#include "keelbrook_protocol/task_routing.hpp"
#include "pool/context/prompt_context.hpp"
#include "queue/batch.hpp"
#include "queue/prompt_records.hpp"
#include "runtime/poll.hpp"
#include "task_routing/decide.hpp"

namespace tavrel::pool {

// A conversation read and the profile lookup that followed it.
struct ConversationReading {
  std::optional<queue::ConversationContext> conversation;
  std::optional<queue::ProfileLookup> profiles;
};

// The early reading of a turn. A turn without one keeps a default record (`read` clear).
struct EarlyReading {
  std::optional<queue::ProfileLookup> profiles;
  std::optional<queue::ConversationContext> conversation;
  // The router's answer; none when it was not asked or gave none.
  std::optional<keelbrook::task_routing::TaskRoute> route;
  // Set by `read_early`: the context join takes the conversation and profiles from here.
  bool read = false;
  // The batch's last message is written to someone other than this agent.
  bool names_someone_else = false;
  bool router_asked = false;
};

// Exactly 64 characters, each a digit or a letter a to f in either case.
bool is_valid_thread_root(std::string_view root);

// The history of the batch (nothing with a limit of 0 or an empty batch). A truncated thread
// also asks the relay for its total.
runtime::awaitable<std::optional<queue::ConversationContext>> fetch_conversation_context(
    queue::FlushBatch batch, std::optional<queue::PromptChannelInfo> channel_info,
    SharedPromptContext context);

// The keys of the batch and the conversation, the owner's key appended when the list does not
// hold it yet, and their profiles.
runtime::awaitable<std::optional<queue::ProfileLookup>> fetch_prompt_profiles(
    std::vector<queue::BatchEvent> events, std::optional<queue::ConversationContext> conversation,
    SharedPromptContext context);

// The conversation read, then the profile lookup.
runtime::awaitable<ConversationReading> read_conversation(
    queue::FlushBatch batch, std::optional<queue::PromptChannelInfo> channel_info,
    SharedPromptContext context);

// The conversation read, the profile lookup, then the task-routing questions: whether the last
// message is written to someone else and, when it is not and `routing_enabled` is set, the
// route of the router input (the router is asked only when the batch gives an input). The
// batch never comes from a direct-message channel here (such a batch never stays out).
// `decide_options` reaches the router exchange (tests give it their own client).
runtime::awaitable<EarlyReading> read_early(queue::FlushBatch batch,
                                            std::optional<queue::PromptChannelInfo> channel_info,
                                            SharedPromptContext context, bool routing_enabled,
                                            task_routing::DecideOptions decide_options = {});

}  // namespace tavrel::pool
