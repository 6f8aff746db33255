/*
 * Picks chat events by others that name nobody, and keeps a bounded window of offered ids so each
 * id reports first only once.
 */
#include "room_posts.hpp"

#include "base/ascii.hpp"
#include "core/kind.hpp"
#include "keelbrook_protocol/task_routing.hpp"
#include "process_env.hpp"

namespace tavrel::room_posts {

bool enabled() { return process_env::switch_on(kSwitchVar); }

bool candidate(const nostr::Event& event, std::string_view agent_key) {
  if (!core::kind::is_chat_message(event)) return false;
  if (base::equal_ignoring_ascii_case(event.pubkey.to_hex(), agent_key)) return false;
  return keelbrook::task_routing::names_nobody(event);
}

bool Asked::first(std::string_view event_id) {
  std::string id(event_id);
  if (!seen_.insert(id).second) return false;
  order_.push_back(std::move(id));
  // When the 513th id arrives, the oldest leaves both the order and the set, so that id would
  // count as first again.
  if (order_.size() > kMaxAsked) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

}  // namespace tavrel::room_posts
