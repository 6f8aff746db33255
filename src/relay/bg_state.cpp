/*
 * Implements the subscription half of the background state: the system clocks, the two-generation
 * id window and the per-channel times that decide where a resent REQ starts. `record_event` feeds
 * the window and raises a channel's last-seen time, which `channel_since` later weighs against
 * lost-since, requested-since and the startup watermark.
 */
#include "relay/bg_state.hpp"

#include <algorithm>

namespace tavrel::relay {

RelayClock RelayClock::system() {
  return RelayClock{[] { return std::chrono::steady_clock::now(); },
                    [] { return std::chrono::system_clock::now(); }};
}

bool TwoGenDedup::insert(std::string id) {
  if (current_.contains(id) || previous_.contains(id)) return false;
  current_.insert(std::move(id));
  // With capacity 12000 the newer set rolls over at 6000 ids, so lookups see the most recent 6000
  // to 12000 ids.
  if (current_.size() >= capacity_ / 2) {
    previous_ = std::move(current_);
    current_ = {};
  }
  return true;
}

void TwoGenDedup::remove(const std::string& id) {
  current_.erase(id);
  previous_.erase(id);
}

bool TwoGenDedup::contains(const std::string& id) const {
  return current_.contains(id) || previous_.contains(id);
}

std::optional<std::string> run_of(const nostr::Event& frame) {
  for (const nostr::Tag& tag : frame.tags) {
    if (tag.size() >= 2 && tag.name() == "run" && !tag[1].empty()) return tag[1];
  }
  return std::nullopt;
}

std::uint64_t BgState::now_unix_seconds() const {
  const auto since_epoch = clock.wall().time_since_epoch();
  // A wall clock before the epoch gives a negative count, which the unsigned cast would wrap to a
  // huge value, so 0 is returned instead.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

bool BgState::record_event(const base::Uuid& channel, const nostr::Event& event) {
  if (!dedup.insert(event.id.to_hex())) return false;
  const std::uint64_t seen = clamp_to_now(event.created_at);
  auto [it, inserted] = channel_last_seen.try_emplace(channel, seen);
  // An older event arriving late must not move the channel's start back, so the stored time only
  // rises.
  if (!inserted) it->second = std::max(it->second, seen);
  return true;
}

std::optional<std::uint64_t> BgState::channel_since(const base::Uuid& channel) const {
  const auto seen = channel_last_seen.find(channel);
  const auto lost = channel_lost_since.find(channel);
  if (seen != channel_last_seen.end() && lost != channel_lost_since.end()) {
    // The earlier of the two makes a resend also cover events lost before the newest one seen.
    return std::min(seen->second, lost->second);
  }
  if (seen != channel_last_seen.end()) return seen->second;
  if (lost != channel_lost_since.end()) return lost->second;
  if (const auto requested = channel_requested_since.find(channel);
      requested != channel_requested_since.end()) {
    return requested->second;
  }
  return startup_watermark;
}

void BgState::clear_channel_state(const base::Uuid& channel) {
  channel_last_seen.erase(channel);
  channel_requested_since.erase(channel);
  channel_lost_since.erase(channel);
  channel_filters.erase(channel);
  rate_limited_pending.erase(channel);
  resubscribe_retry.erase(channel);
  channel_requests.erase(channel);
}

std::uint64_t BgState::clamp_to_now(std::uint64_t created_at) const {
  return std::min(created_at, now_unix_seconds());
}

}  // namespace tavrel::relay
