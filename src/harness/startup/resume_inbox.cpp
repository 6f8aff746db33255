#include "harness/startup/resume_inbox.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "harness/slots/agent_start.hpp"

namespace tavrel {
namespace {

constexpr std::uint16_t kChatMessageKind = 9;
constexpr std::array<std::string_view, 3> kOwnerCommands{"!shutdown", "!cancel", "!rotate"};

}  // namespace

bool names_agent(const nostr::Event& event, std::string_view agent_key_hex) {
  return std::any_of(event.tags.begin(), event.tags.end(), [&](const nostr::Tag& tag) {
    return tag.size() >= 2 && tag[0] == "p" && tag[1] == agent_key_hex;
  });
}

bool resume_replayable(const nostr::Event& event, std::string_view agent_key_hex) {
  if (event.kind != kChatMessageKind) return true;
  const std::string_view text = base::trim_unicode_whitespace(event.content);
  const bool command =
      std::find(kOwnerCommands.begin(), kOwnerCommands.end(), text) != kOwnerCommands.end();
  if (!command || !names_agent(event, agent_key_hex)) return true;
  LOG_WARN(kHarnessLogTarget, "resume event is a control command — not replaying it",
           {"event_id", event.id.to_hex()});
  return false;
}

std::vector<relay::TavrelEvent> drop_resumed_control_commands(
    std::vector<relay::TavrelEvent> fetched, std::string_view agent_key_hex) {
  std::erase_if(fetched, [&](const relay::TavrelEvent& e) {
    return !resume_replayable(e.event, agent_key_hex);
  });
  return fetched;
}

runtime::awaitable<resume::ResumeInbox> build_resume_inbox(
    std::vector<resume::ResumeEvent> entries, relay::RestClient rest, std::string agent_key_hex,
    resume::FetchOptions options) {
  if (entries.empty()) co_return resume::ResumeInbox();
  auto fetched = co_await resume::fetch_resume_events(std::move(entries), std::move(rest), options);
  co_return resume::ResumeInbox(drop_resumed_control_commands(std::move(fetched), agent_key_hex));
}

}  // namespace tavrel
