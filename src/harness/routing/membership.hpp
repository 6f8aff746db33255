// Membership notifications: the relay tells the agent it was added to a channel (kind 44100) or
// removed from one (kind 44101). An addition subscribes the channel when the rules want it; a
// removal unsubscribes it and clears what the harness holds for it (queue, idle sessions, saved
// conversation, typing). Notifications are de-duplicated by id over two generations of ids and
// one older than the newest accepted for its channel is skipped.
//
// The state belongs to the main loop and is touched only from its task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/uuid.hpp"
#include "config/config.hpp"
#include "filter/rules.hpp"
#include "harness/routing/routing_ports.hpp"
#include "relay/tavrel_event.hpp"
#include "runtime/poll.hpp"

namespace tavrel {

// Ids in the current generation before it becomes the previous one.
inline constexpr std::size_t kMembershipIdGeneration = 1000;

class MembershipState {
 public:
  // True when the id was seen in either generation; otherwise it is remembered and false.
  bool seen_before(const std::string& id);
  // True when the channel's newest accepted time is later than `ts`; otherwise `ts` becomes the
  // channel's newest time and false.
  bool stale(base::Uuid channel, std::uint64_t ts, std::uint64_t* newest);

 private:
  std::unordered_set<std::string> current_;
  std::unordered_set<std::string> previous_;
  std::unordered_map<base::Uuid, std::uint64_t> newest_;
};

// The channel sets of the main loop that a notification moves channels between.
struct ChannelSets {
  std::set<base::Uuid>& subscribed;
  std::set<base::Uuid>& removed;
};

struct MembershipInputs {
  const config::Config& config;
  std::span<const filter::SubscriptionRule> rules;
  bool room_posts_on = false;
};

// Handles one notification (kind 44100 or 44101). Everything passed by reference outlives the
// operation (the loop's own state).
runtime::awaitable<void> handle_membership(relay::TavrelEvent event, MembershipInputs inputs,
                                           MembershipState& state, ChannelSets channels,
                                           RoutingPorts& ports);

}  // namespace tavrel
