// Event builders: turn what the harness wants to say into unsigned event templates (chat
// messages, reactions, reaction withdrawals, observer frames), with their inputs checked and
// their tags in a fixed order. They sign and send nothing; the caller signs the template with
// `nostr::sign_event` (which stamps author, time, id and signature and drops "p" tags naming the
// signer). Pure functions; a failed build leaves nothing behind.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/uuid.hpp"
#include "nostr/event.hpp"
#include "sdk/error.hpp"

namespace tavrel::sdk::builders {

inline constexpr std::size_t kMaxMessageContentBytes = 65536;
inline constexpr std::size_t kMaxMentions = 50;
inline constexpr std::size_t kMaxEmojiChars = 64;  // Unicode scalar values

// Where a message sits in a thread: the thread's root and the event answered directly.
struct ThreadRef {
  nostr::EventId root;
  nostr::EventId reply;
};

// Kind 9: tags h, e root / e reply, p mentions, broadcast, media entries, in that order.
expected<nostr::EventTemplate, SdkError> build_message(
    const base::Uuid& channel_id, std::string_view content, const std::optional<ThreadRef>& thread,
    const std::vector<std::string>& mentions, bool broadcast,
    const std::vector<std::vector<std::string>>& imeta);

// Kind 7 with the single tag ["e", target]; the emoji is the content (empty accepted).
expected<nostr::EventTemplate, SdkError> build_reaction(const nostr::EventId& target_event_id,
                                                        std::string_view emoji);

// Kind 5 withdrawing the agent's own reaction event.
expected<nostr::EventTemplate, SdkError> build_remove_reaction(
    const nostr::EventId& reaction_event_id);

// Kind 24200; frame type "telemetry" or "control"; content must look like NIP-44 v2 ciphertext.
expected<nostr::EventTemplate, SdkError> build_agent_observer_frame(
    std::string_view recipient_pubkey, std::string_view agent_pubkey, std::string_view frame_type,
    std::string_view content);

// The steps of the builders, each appending to a tag list the caller owns.
expected<void, SdkError> thread_tags(std::vector<nostr::Tag>& tags, const ThreadRef& thread);
expected<void, SdkError> mention_tags(std::vector<nostr::Tag>& tags,
                                      const std::vector<std::string>& mentions);
expected<void, SdkError> imeta_tags(std::vector<nostr::Tag>& tags,
                                    const std::vector<std::vector<std::string>>& imeta);

// The key lower-cased when it is exactly 64 ASCII hex digits; otherwise `InvalidInput`
// "{field} must be a 64-character hex pubkey".
expected<std::string, SdkError> check_pubkey_hex(std::string_view key, std::string_view field);

// One tag from its texts; an empty list is `InvalidTag` "Empty tag".
expected<nostr::Tag, SdkError> tag(std::vector<std::string> values);

}  // namespace tavrel::sdk::builders
