// What a channel is called and what kind of channel it is ("dm", "private" or "stream"), for
// prompts, the author gate, reply placement and the workspace pulse.
//
// `ChannelInfoResolver` answers from a cache shared by all its copies (the main loop and every
// turn hold copies of the one resolver), and on a miss reads the channel's metadata event (kind
// 39000, "d" tag = the channel UUID) from the relay's HTTP search: two attempts through
// `fetch_with_retry`, each under the attempt limit. What it resolves is cached for the life of
// the resolver and never refreshed; what it cannot resolve is not recorded, so the next call
// asks the relay again. Seed entries of type "unknown" (channels found without metadata at
// start-up) are left out of the cache for the same reason.
//
// Any task may use a resolver at any time. The cache sits behind a plain lock held only to look
// up, copy or insert one entry (or copy all of them), never across a wait; a lock whose holder
// failed is treated as empty and is not written to. Nothing here fails: a channel that cannot be
// resolved is nothing, and only timeouts and relay errors are logged (debug level, target
// "tavrel_acp::pool", field `channel_id`).
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "pool/context/context_fetch.hpp"
#include "queue/prompt_records.hpp"
#include "relay/channel_discovery.hpp"
#include "relay/rest_client.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/poll.hpp"

namespace tavrel::pool {

// Channel UUID → what the relay says of it.
using ChannelInfoSeed = std::map<base::Uuid, queue::PromptChannelInfo>;

// The record of the first event of a metadata search answer: its name is the value of its last
// "name" tag ("unknown" when that tag has no text value or there is none), its type what
// `relay::channel_type_from_tags` reads. Nothing when the answer is not an array, is empty, or
// its first element has no "tags" array.
std::optional<queue::PromptChannelInfo> parse_channel_info_response(const nlohmann::json& answer);

// The uncached read of one channel's metadata: two attempts, `limits.retry_pause` apart.
runtime::awaitable<std::optional<queue::PromptChannelInfo>> fetch_channel_info(
    relay::RestClient rest, base::Uuid channel, ContextLimits limits = {});

class ChannelInfoResolver {
 public:
  // The cache starts as the seed without its entries of type "unknown".
  ChannelInfoResolver(relay::RestClient rest, const ChannelInfoSeed& seed,
                      ContextLimits limits = {});
  // Seeded with the channels discovered at start-up.
  ChannelInfoResolver(relay::RestClient rest, const relay::DiscoveredChannels& discovered,
                      ContextLimits limits = {});

  // The cached record, else the relay's (cached once found); nothing when unresolved. The
  // operation holds its own copy of the resolver.
  runtime::awaitable<std::optional<queue::PromptChannelInfo>> resolve(base::Uuid channel) const;

  // Every cached entry, in no particular order.
  std::vector<std::pair<base::Uuid, queue::PromptChannelInfo>> snapshot() const;

 private:
  using Cache = runtime::PoisonableMutex<std::unordered_map<base::Uuid, queue::PromptChannelInfo>>;

  static runtime::awaitable<std::optional<queue::PromptChannelInfo>> resolve_in(
      ChannelInfoResolver resolver, base::Uuid channel);

  relay::RestClient rest_;
  std::shared_ptr<Cache> cache_;
  ContextLimits limits_;
};

// Whether the channel resolves to a direct-message channel; an unresolved channel is not one.
runtime::awaitable<bool> is_dm_conversation(ChannelInfoResolver resolver, base::Uuid channel);

}  // namespace tavrel::pool
