/*
 * Matches tags that dispatch an event to an agent, and schedule tasks, which also require the
 * agent's own authorship and a non-empty schedule tag.
 */
#include "core/hosted_agent.hpp"

#include "base/ascii.hpp"
namespace tavrel::core::hosted_agent {
bool dispatched_to(const nostr::Event& event, std::string_view agent_key) {
  for (const nostr::Tag& tag : event.tags) {
    // Tags shorter than four values are skipped; element 2 is never read.
    if (tag.size() >= 4 && tag[0] == "client" && tag[1] == "tavrel-agent-run" &&
        base::equal_ignoring_ascii_case(tag[3], agent_key)) {
      return true;
    }
  }
  return false;
}

bool is_schedule_task(const nostr::Event& event, std::string_view agent_key) {
  // The author check runs first, so events by other keys never scan tags.
  if (!base::equal_ignoring_ascii_case(event.pubkey.to_hex(), agent_key)) return false;
  if (!dispatched_to(event, agent_key)) return false;
  for (const nostr::Tag& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == "schedule" && !tag[1].empty()) return true;
  }
  return false;
}

}  // namespace tavrel::core::hosted_agent
