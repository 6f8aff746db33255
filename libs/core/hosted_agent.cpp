#include "core/hosted_agent.hpp"

namespace tavrel::core::hosted_agent {
namespace {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool dispatched_to(const nostr::Event& event, std::string_view agent_key) {
  for (const nostr::Tag& tag : event.tags) {
    if (tag.size() >= 4 && tag[0] == "client" && tag[1] == "tavrel-agent-run" &&
        equals_ignore_ascii_case(tag[3], agent_key)) {
      return true;
    }
  }
  return false;
}

bool is_schedule_task(const nostr::Event& event, std::string_view agent_key) {
  if (!equals_ignore_ascii_case(event.pubkey.to_hex(), agent_key)) return false;
  if (!dispatched_to(event, agent_key)) return false;
  for (const nostr::Tag& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == "schedule" && !tag[1].empty()) return true;
  }
  return false;
}

}  // namespace tavrel::core::hosted_agent
