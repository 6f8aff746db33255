/*
 * Assembles a turn's conversation history and its people's profiles, and the early task-routing
 * reading. `fetch_conversation_context` picks thread, direct-message or channel history from the
 * batch's last event and the channel type. `fetch_prompt_profiles` then looks up the keys found in
 * the batch and in that history, plus the owner's key. `read_conversation` runs the two in
 * sequence, because the profile keys depend on the history, and `read_early` adds the
 * written-to-another check and the router call on top.
 */
#include "pool/context/conversation_read.hpp"

#include <algorithm>
#include <utility>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "pool/context/history.hpp"
#include "pool/context/profiles.hpp"
#include "task_routing/input.hpp"

namespace tavrel::pool {
namespace {

// Reads the thread with the agent's key so that its own latest reply is kept; when the read is
// truncated, a count of the thread's replies may raise the total above what was fetched.
runtime::awaitable<std::optional<queue::ConversationContext>> read_thread(SharedPromptContext context,
                                                                          base::Uuid channel,
                                                                          std::string root) {
  auto fetch = fetch_thread_context(context->rest_client, channel, root, context->context_message_limit,
                                    context->keys.public_key(), context->limits);
  auto read = co_await std::move(fetch);
  if (!read) co_return std::nullopt;
  // The count is asked for only when truncated; otherwise every reply was fetched and the total is
  // already complete.
  if (read->context.truncated) {
    const auto root_id = nostr::EventId::from_hex(root);
    auto count =
        fetch_thread_total(context->rest_client, thread_total_filter(channel, *root_id), context->limits);
    const auto total = co_await std::move(count);
    // A failed count leaves the read's total in place; `raise_thread_total` can only raise it.
    if (total) raise_thread_total(read->context, *total, read->root_found);
  }
  co_return std::move(read->context);
}

}  // namespace

bool is_valid_thread_root(std::string_view root) {
  // Any length other than 64, such as 63 or 65 characters, fails whatever the characters are.
  return root.size() == 64 && std::all_of(root.begin(), root.end(), base::is_hex_digit);
}

runtime::awaitable<std::optional<queue::ConversationContext>> fetch_conversation_context(
    queue::FlushBatch batch, std::optional<queue::PromptChannelInfo> channel_info,
    SharedPromptContext context) {
  const std::uint32_t n = context->context_message_limit;
  // A limit of 0 turns history off for threads, direct messages and channels alike.
  if (n == 0 || batch.events.empty()) co_return std::nullopt;
  // Only the batch's last event decides whether this is a thread read.
  const queue::ThreadTags thread = queue::parse_thread_tags(batch.events.back().event);
  const bool direct = channel_info && channel_info->channel_type == "dm";

  // Thread tags take precedence over the direct-message check, so a threaded message in a
  // direct-message channel reads the thread.
  if (thread.root) {
    if (!is_valid_thread_root(*thread.root)) {
      LOG_WARN(kPoolLogTarget,
               "invalid root_event_id (expected 64 hex chars) — skipping thread context fetch",
               {"channel_id", batch.channel.to_string()});
      co_return std::nullopt;
    }
    auto read = read_thread(std::move(context), batch.channel, *thread.root);
    co_return co_await std::move(read);
  }
  // Without channel information, `direct` is false and the channel is read as a channel.
  if (direct) {
    auto read = fetch_dm_context(context->rest_client, batch.channel, n, context->limits);
    co_return co_await std::move(read);
  }
  auto read = fetch_channel_context(context->rest_client, batch.channel, n, context->limits);
  co_return co_await std::move(read);
}

runtime::awaitable<std::optional<queue::ProfileLookup>> fetch_prompt_profiles(
    std::vector<queue::BatchEvent> events, std::optional<queue::ConversationContext> conversation,
    SharedPromptContext context) {
  // The conversation is passed as a pointer, so an absent conversation adds no keys.
  std::vector<std::string> keys =
      collect_prompt_pubkeys(events, conversation ? &*conversation : nullptr);
  if (context->owner_pubkey) {
    std::string owner = context->owner_pubkey->to_hex();
    // The owner's hex key is appended only when the list lacks it, so it never appears twice.
    if (std::find(keys.begin(), keys.end(), owner) == keys.end()) keys.push_back(std::move(owner));
  }
  auto lookup = fetch_prompt_profile_lookup(context->rest_client, std::move(keys), context->limits);
  co_return co_await std::move(lookup);
}

runtime::awaitable<ConversationReading> read_conversation(
    queue::FlushBatch batch, std::optional<queue::PromptChannelInfo> channel_info,
    SharedPromptContext context) {
  ConversationReading reading;
  // The batch is copied here because its events are moved into the profile lookup afterwards.
  auto read = fetch_conversation_context(batch, std::move(channel_info), context);
  reading.conversation = co_await std::move(read);
  auto lookup =
      fetch_prompt_profiles(std::move(batch.events), reading.conversation, std::move(context));
  reading.profiles = co_await std::move(lookup);
  co_return reading;
}

runtime::awaitable<EarlyReading> read_early(queue::FlushBatch batch,
                                            std::optional<queue::PromptChannelInfo> channel_info,
                                            SharedPromptContext context, bool routing_enabled,
                                            task_routing::DecideOptions decide_options) {
  EarlyReading early;
  // The batch is copied so it stays available for the routing checks below.
  auto reading_op = read_conversation(batch, std::move(channel_info), context);
  ConversationReading reading = co_await std::move(reading_op);
  early.conversation = std::move(reading.conversation);
  early.profiles = std::move(reading.profiles);
  early.read = true;

  const std::string agent_key = context->keys.public_key().to_hex();
  // The turn holds a pointer into `early.profiles`, which stays valid because `early` is not moved
  // before its co_return; a failed lookup gives a null pointer.
  const task_routing::Turn turn{agent_key, early.profiles ? &*early.profiles : nullptr, false};
  // An empty batch is never counted as written to someone else.
  early.names_someone_else =
      !batch.events.empty() && task_routing::written_to_another(batch.events.back().event, turn);
  // Ends without routing when the message names someone else or routing is off, leaving
  // `router_asked` false.
  if (early.names_someone_else || !routing_enabled) co_return early;

  auto input =
      task_routing::input(batch, early.conversation ? &*early.conversation : nullptr, turn);
  // Without a router input there is no router call, so `route` and `router_asked` stay unset.
  if (!input) co_return early;
  auto decision = task_routing::decide(std::move(*input), std::move(decide_options));
  early.route = co_await std::move(decision);
  // `router_asked` is set even when the router gives no route.
  early.router_asked = true;
  co_return early;
}

}  // namespace tavrel::pool
