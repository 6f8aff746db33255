/*
 * Recognises the owner's chat commands and carries them out through the routing ports.
 * `owner_command` reads a command only from a kind-9 event whose trimmed text matches a table
 * entry exactly and that has a "p" tag naming the agent. `handle_owner_command` then also requires
 * a manager author, checked through the owner cache, before it acts. Only a command it carried out
 * returns true; anything else returns false and routing goes on.
 */
#include "harness/routing/owner_commands.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "harness/slots/agent_start.hpp"

namespace tavrel {
namespace {

// Any other kind never carries a command, whatever its text.
constexpr std::uint16_t kChatMessageKind = 9;

struct CommandText {
  std::string_view text;
  OwnerCommand command;
};
// Checked in this order.
constexpr std::array<CommandText, 3> kCommands{{
    {"!shutdown", OwnerCommand::Shutdown},
    {"!cancel", OwnerCommand::Cancel},
    {"!rotate", OwnerCommand::Rotate},
}};

}  // namespace

// A "p" tag with fewer than two entries is skipped rather than indexed, and the key must match
// byte for byte, so an upper-case hex key does not count.
bool names_agent(const nostr::Event& event, std::string_view agent_key_hex) {
  return std::any_of(event.tags.begin(), event.tags.end(), [&](const nostr::Tag& tag) {
    return tag.size() >= 2 && tag[0] == "p" && tag[1] == agent_key_hex;
  });
}

std::optional<OwnerCommand> owner_command(const nostr::Event& event,
                                          std::string_view agent_key_hex) {
  if (event.kind != kChatMessageKind) return std::nullopt;
  // Trimming lets " !cancel\n" match, but "!cancel now" still matches nothing.
  const std::string_view text = base::trim_unicode_whitespace(event.content);
  for (const CommandText& c : kCommands) {
    if (c.text == text) {
      // Once the text matches, a missing "p" tag ends the search with none.
      if (!names_agent(event, agent_key_hex)) return std::nullopt;
      return c.command;
    }
  }
  return std::nullopt;
}

runtime::awaitable<bool> handle_owner_command(relay::TavrelEvent event, std::string agent_key_hex,
                                              const OwnerCache& owners, RoutingPorts& ports) {
  const auto command = owner_command(event.event, agent_key_hex);
  // A non-command leaves before any manager lookup, so ordinary messages never wait on the owner
  // cache.
  if (!command) co_return false;
  const std::string sender = event.event.pubkey.to_hex();
  // A command from a non-manager returns false and is then routed as an ordinary message.
  if (!co_await owners.is_manager(sender)) co_return false;
  const std::string channel = event.channel.to_string();
  switch (*command) {
    case OwnerCommand::Shutdown:
      LOG_INFO(kHarnessLogTarget, "shutdown command from owner — exiting gracefully",
               {"channel_id", channel}, {"sender", sender});
      ports.request_shutdown();
      break;
    case OwnerCommand::Cancel:
      // With no turn running, cancel only logs a warning; the command still counts as handled.
      if (!ports.signal_in_flight_task(event.channel,
                                       pool::ControlSignal{pool::ControlSignal::Cancel{}})) {
        LOG_WARN(kHarnessLogTarget, "!cancel received but no in-flight task — no-op",
                 {"channel_id", channel});
      }
      break;
    case OwnerCommand::Rotate:
      // The conversation is forgotten before the signal, so it is reset whether or not a turn
      // runs.
      ports.forget_conversation(event.channel);
      if (ports.signal_in_flight_task(event.channel,
                                      pool::ControlSignal{pool::ControlSignal::Rotate{}})) {
        LOG_INFO(kHarnessLogTarget,
                 "!rotate received — cancelling in-flight turn and rotating session",
                 {"channel_id", channel});
      } else {
        // When no turn runs, idle sessions are dropped instead; the count may be zero.
        const std::size_t invalidated = ports.invalidate_idle_sessions(event.channel);
        LOG_INFO(kHarnessLogTarget, "!rotate received — invalidated idle channel session(s)",
                 {"channel_id", channel}, {"invalidated", static_cast<std::uint64_t>(invalidated)});
      }
      break;
  }
  co_return true;
}

}  // namespace tavrel
