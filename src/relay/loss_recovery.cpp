// The recovery half of the background state: remembering what a re-request may deliver twice,
// and keeping a lost time until a request that covers it has delivered its stored events.
#include <cstring>

#include "base/log.hpp"
#include "relay/bg_state.hpp"
#include "relay/wire.hpp"

namespace tavrel::relay {
namespace {

void lower(std::optional<std::uint64_t>& slot, std::uint64_t value) {
  if (!slot || value < *slot) slot = value;
}

bool is_fresh(const RequestInFlight& request, Instant now) {
  return now - request.sent_at < kStoredEventsWait;
}

// What a request asking from `since` leaves lost: a lost time older than where it starts.
std::optional<std::uint64_t> not_covered(std::optional<std::uint64_t> lost,
                                         std::optional<std::uint64_t> since) {
  if (!lost) return std::nullopt;
  if (since && *since <= *lost) return std::nullopt;
  return lost;
}

// One more REQ of a subscription went out: what it does not fetch stays lost after it.
void sent_again(RequestInFlight& request, bool first, Instant at,
                std::optional<std::uint64_t> uncovered) {
  request.outstanding = first ? 1 : request.outstanding + 1;
  request.sent_at = at;
  request.lost_after = uncovered;
}

// The relay ended one of the subscription's requests; true when none is left.
bool ended_one(RequestInFlight& request) {
  if (request.outstanding > 1) {
    --request.outstanding;
    return false;
  }
  return true;
}

// The first loss while nothing is recovering: the ids of the dedup window join the recovery ids.
// The re-request starts a little before the oldest lost time, so it also brings back events
// handed over just before the first loss, and by then the window may have moved on.
void begin_recovery_if_idle(BgState& state) {
  if (!state.channel_lost_since.empty() || state.membership_lost_since) return;
  for (const auto* generation : {&state.dedup.current(), &state.dedup.previous()}) {
    for (const std::string& hex : *generation) {
      if (auto id = nostr::EventId::from_hex(hex)) state.recovery_ids.insert(*id);
    }
  }
}

}  // namespace

std::size_t EventIdHash::operator()(const nostr::EventId& id) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, id.bytes.data(), sizeof h);
  return h;
}

bool BgState::was_delivered(const nostr::EventId& id, const std::string& id_hex) const {
  return dedup.contains(id_hex) || recovery_ids.contains(id);
}

void BgState::remember_delivered(const nostr::EventId& id) {
  if (channel_lost_since.empty() && !membership_lost_since) return;
  if (recovery_ids.size() >= kRecoveryIdsMax) {
    if (!recovery_ids_full_warned) {
      recovery_ids_full_warned = true;
      LOG_WARN(kRelayLogTarget,
               "too many events delivered while lost ones are fetched again — only the dedup "
               "window guards against duplicates from here",
               {"remembered", static_cast<std::uint64_t>(recovery_ids.size())});
    }
    return;
  }
  recovery_ids.insert(id);
}

bool BgState::note_channel_loss(const base::Uuid& channel, std::uint64_t created_at) {
  begin_recovery_if_idle(*this);
  const std::uint64_t ts = clamp_to_now(created_at);
  auto [lost, inserted] = channel_lost_since.try_emplace(channel, ts);
  if (!inserted) lost->second = std::min(lost->second, ts);
  const auto request = channel_requests.find(channel);
  if (request == channel_requests.end() || !is_fresh(request->second, now())) return true;
  lower(request->second.lost_after, ts);
  return false;
}

bool BgState::note_membership_loss(std::uint64_t created_at) {
  begin_recovery_if_idle(*this);
  const std::uint64_t ts = clamp_to_now(created_at);
  lower(membership_lost_since, ts);
  if (!membership_request || !is_fresh(*membership_request, now())) return true;
  lower(membership_request->lost_after, ts);
  return false;
}

void BgState::note_channel_request(const base::Uuid& channel, std::optional<std::uint64_t> since) {
  std::optional<std::uint64_t> lost;
  if (const auto it = channel_lost_since.find(channel); it != channel_lost_since.end()) {
    lost = it->second;
  }
  auto [request, inserted] = channel_requests.try_emplace(channel);
  sent_again(request->second, inserted, now(), not_covered(lost, since));
}

void BgState::note_membership_request(std::optional<std::uint64_t> since) {
  const bool first = !membership_request;
  if (first) membership_request.emplace();
  sent_again(*membership_request, first, now(), not_covered(membership_lost_since, since));
}

void BgState::note_end_of_stored(std::string_view sub_id) {
  if (sub_id == kMembershipSubId) {
    if (!membership_request || !ended_one(*membership_request)) return;
    membership_lost_since = membership_request->lost_after;
    if (membership_lost_since) proactive_resubscribe_pending = true;
    membership_request.reset();
  } else if (const auto channel = channel_id_from_sub_id(sub_id)) {
    const auto request = channel_requests.find(*channel);
    if (request == channel_requests.end() || !ended_one(request->second)) return;
    if (request->second.lost_after) {
      channel_lost_since.insert_or_assign(*channel, *request->second.lost_after);
      proactive_resubscribe_pending = true;
    } else {
      channel_lost_since.erase(*channel);
    }
    channel_requests.erase(request);
  }
  if (channel_lost_since.empty() && !membership_lost_since) {
    recovery_ids = {};
    recovery_ids_full_warned = false;
  }
}

void BgState::note_request_closed(std::string_view sub_id) {
  if (sub_id == kMembershipSubId) {
    if (membership_request && ended_one(*membership_request)) membership_request.reset();
  } else if (const auto channel = channel_id_from_sub_id(sub_id)) {
    const auto request = channel_requests.find(*channel);
    if (request != channel_requests.end() && ended_one(request->second)) {
      channel_requests.erase(request);
    }
  }
}

bool BgState::channel_request_in_flight(const base::Uuid& channel) const {
  const auto request = channel_requests.find(channel);
  return request != channel_requests.end() && is_fresh(request->second, now());
}

bool BgState::membership_request_in_flight() const {
  return membership_request && is_fresh(*membership_request, now());
}

void BgState::forget_requests() {
  channel_requests.clear();
  membership_request.reset();
}

void BgState::expire_stale_requests() {
  const Instant at = now();
  for (const auto& [channel, request] : channel_requests) {
    if (!is_fresh(request, at) && request.lost_after) proactive_resubscribe_pending = true;
  }
  if (membership_request && !is_fresh(*membership_request, at) && membership_request->lost_after) {
    proactive_resubscribe_pending = true;
  }
}

}  // namespace tavrel::relay
