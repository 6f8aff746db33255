/*
 * Resolves a channel's name and type from the relay's channel metadata event, with a cache shared
 * by every copy of the resolver in front of it. `resolve` hands a copy of the resolver to
 * `resolve_in`, which looks the channel up under the lock and, on a miss, calls
 * `fetch_channel_info`. That runs `channel_info_attempt` through `fetch_with_retry`; each attempt
 * searches by kind and d tag under the attempt limit and parses the answer with
 * `parse_channel_info_response`. A found record is written back to the cache, and a miss leaves
 * the cache untouched.
 */
#include "pool/context/channel_info.hpp"

#include <string>

#include "base/log.hpp"
#include "nostr/filter.hpp"

namespace tavrel::pool {
namespace {

// The name given when the metadata has no usable name tag, and the seed type that keeps a channel
// out of the cache.
constexpr std::string_view kUnknown = "unknown";

// Gives nothing on timeout or relay error so that `fetch_with_retry` tries again; an answer that
// parses to nothing also gives nothing and so also gets a second attempt.
runtime::awaitable<std::optional<queue::PromptChannelInfo>> channel_info_attempt(
    relay::RestClient rest, base::Uuid channel, runtime::Clock::duration limit) {
  nostr::Filter filter;
  // No search limit is set; only the first element of the answer is read.
  filter.with_kinds({relay::kChannelMetadataKind});
  filter.tag('d', {channel.to_string()});
  std::vector<nostr::Filter> filters{std::move(filter)};
  auto search = query_within(std::move(rest), std::move(filters), limit);
  auto answer = co_await std::move(search);
  if (!answer) {
    LOG_DEBUG(kPoolLogTarget, "channel info fetch timed out — will retry",
              {"channel_id", channel.to_string()});
    co_return std::nullopt;
  }
  if (!*answer) {
    LOG_DEBUG(kPoolLogTarget,
              "channel info fetch failed: " + answer->error().to_string() + " — will retry",
              {"channel_id", channel.to_string()});
    co_return std::nullopt;
  }
  co_return parse_channel_info_response(**answer);
}

// Copies each discovered channel's name and type as they are; the constructor drops the "unknown"
// types.
ChannelInfoSeed seed_from_discovery(const relay::DiscoveredChannels& discovered) {
  ChannelInfoSeed seed;
  for (const auto& [channel, info] : discovered) {
    seed.emplace(channel, queue::PromptChannelInfo{info.name, info.channel_type});
  }
  return seed;
}

}  // namespace

std::optional<queue::PromptChannelInfo> parse_channel_info_response(const nlohmann::json& answer) {
  // Each condition guards the element accesses that follow it.
  if (!answer.is_array() || answer.empty() || !answer.front().is_object()) return std::nullopt;
  auto tags = answer.front().find("tags");
  if (tags == answer.front().end() || !tags->is_array()) return std::nullopt;
  std::optional<std::string> name;
  // Each name tag overwrites the one before, so the last wins. A last name tag without a string
  // second value resets the name, e.g. [["name","a"],["name"]] gives "unknown".
  for (const nlohmann::json& tag : *tags) {
    if (!tag.is_array() || tag.empty() || !tag[0].is_string() || tag[0] != "name") continue;
    name = tag.size() > 1 && tag[1].is_string() ? std::optional(tag[1].get<std::string>())
                                                : std::nullopt;
  }
  return queue::PromptChannelInfo{name.value_or(std::string(kUnknown)),
                                  relay::channel_type_from_tags(*tags)};
}

runtime::awaitable<std::optional<queue::PromptChannelInfo>> fetch_channel_info(
    relay::RestClient rest, base::Uuid channel, ContextLimits limits) {
  // The lambda captures by value and returns a fresh coroutine on each call, which is the form
  // `fetch_with_retry` asks for.
  auto attempt = [rest, channel, limit = limits.attempt] {
    return channel_info_attempt(rest, channel, limit);
  };
  auto read = fetch_with_retry(std::move(attempt), limits.retry_pause);
  co_return co_await std::move(read);
}

ChannelInfoResolver::ChannelInfoResolver(relay::RestClient rest, const ChannelInfoSeed& seed,
                                         ContextLimits limits)
    : rest_(std::move(rest)), cache_(std::make_shared<Cache>()), limits_(limits) {
  auto cache = cache_->lock();
  for (const auto& [channel, info] : seed) {
    // The seed is a map, so each channel appears once and emplace never meets a duplicate.
    if (info.channel_type != kUnknown) cache->emplace(channel, info);
  }
}

ChannelInfoResolver::ChannelInfoResolver(relay::RestClient rest,
                                         const relay::DiscoveredChannels& discovered,
                                         ContextLimits limits)
    : ChannelInfoResolver(std::move(rest), seed_from_discovery(discovered), limits) {}

runtime::awaitable<std::optional<queue::PromptChannelInfo>> ChannelInfoResolver::resolve(
    base::Uuid channel) const {
  // The copy taken here keeps the rest client and the shared cache alive for the whole operation,
  // even if this resolver goes away first.
  return resolve_in(*this, channel);
}

runtime::awaitable<std::optional<queue::PromptChannelInfo>> ChannelInfoResolver::resolve_in(
    ChannelInfoResolver resolver, base::Uuid channel) {
  // The lock lives in its own block so it is released before the relay wait below.
  std::optional<queue::PromptChannelInfo> cached;
  {
    auto cache = resolver.cache_->lock();
    // A lock whose holder failed is read as a miss.
    if (!cache.poisoned()) {
      auto it = cache->find(channel);
      if (it != cache->end()) cached = it->second;
    }
  }
  // A hit returns without any relay request.
  if (cached) co_return cached;
  auto fetch = fetch_channel_info(resolver.rest_, channel, resolver.limits_);
  auto info = co_await std::move(fetch);
  // Two concurrent misses for one channel both fetch, and operator[] lets the later write replace
  // the earlier one.
  if (info) {
    auto cache = resolver.cache_->lock();
    if (!cache.poisoned()) (*cache)[channel] = *info;
  }
  co_return info;
}

std::vector<std::pair<base::Uuid, queue::PromptChannelInfo>> ChannelInfoResolver::snapshot() const {
  std::vector<std::pair<base::Uuid, queue::PromptChannelInfo>> entries;
  auto cache = cache_->lock();
  // A failed lock gives an empty snapshot.
  if (cache.poisoned()) return entries;
  entries.assign(cache->begin(), cache->end());
  return entries;
}

runtime::awaitable<bool> is_dm_conversation(ChannelInfoResolver resolver, base::Uuid channel) {
  auto resolve = resolver.resolve(channel);
  auto info = co_await std::move(resolve);
  // An exact comparison with "dm"; an unresolved channel gives false.
  co_return info && info->channel_type == "dm";
}

}  // namespace tavrel::pool
