// The records a prompt is built from: the thread position of an event, the conversation history
// shown to the agent, what a prompt knows of a channel and of a person, and the inputs of the
// prompt text (`format_prompt`, prompt_text.hpp).
//
// Plain values apart from `PromptInputs`, which borrows everything it names for one call and
// must not outlive what it points at. Nothing here logs, locks or fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nostr/event.hpp"

namespace tavrel::queue {

// Where an event sits in a thread. After `parse_thread_tags`, `root` and `parent` are both
// present or both absent.
struct ThreadTags {
  std::optional<std::string> root;
  std::optional<std::string> parent;
  // The "p" tag values in tag order, as written (not normalised; empty values kept).
  std::vector<std::string> mentions;

  friend bool operator==(const ThreadTags&, const ThreadTags&) = default;
};

// Reads the NIP-10 marked "e" tags (the last "root" and the last "reply" win; unmarked ones are
// ignored) and every "p" tag of at least two values. When only one of root and parent is
// tagged, the other takes its value.
ThreadTags parse_thread_tags(const nostr::Event& event);

enum class ConversationKind { Thread, Dm, Channel };

struct ContextMessage {
  std::string author;     // hex public key, or "unknown"
  std::string timestamp;  // display text, as a rule RFC 3339
  std::string content;

  friend bool operator==(const ContextMessage&, const ContextMessage&) = default;
};

// Recent conversation shown in a prompt.
struct ConversationContext {
  ConversationKind kind = ConversationKind::Channel;
  bool truncated = false;  // more messages exist than are shown
  std::uint64_t total = 0;
  std::vector<ContextMessage> messages;  // oldest first
};

struct PromptChannelInfo {
  std::string name;          // "unknown" without a usable "name" tag; may be empty
  std::string channel_type;  // "dm", "private" or "stream" ("unknown" only from discovery)

  friend bool operator==(const PromptChannelInfo&, const PromptChannelInfo&) = default;
};

// What a prompt uses of a kind-0 profile.
struct PromptProfile {
  std::optional<std::string> display_name;  // "display_name", else "name"; empty counts
  std::optional<std::string> nip05;
  bool is_agent = false;  // the profile carries an owner-attestation tag (not verified)

  friend bool operator==(const PromptProfile&, const PromptProfile&) = default;
};

// Public key text (lower-case hex) → profile.
using ProfileLookup = std::unordered_map<std::string, PromptProfile>;
// A set of public key texts (lower-case hex).
using KeySet = std::unordered_set<std::string>;

// A key text as profile lookups store it: Unicode white space trimmed at both ends, ASCII
// letters lower-cased.
std::string normalize_profile_key(std::string_view key);
// The record of a key (normalised first), or nullptr.
const PromptProfile* find_profile(const ProfileLookup& profiles, std::string_view key);

// Everything `format_prompt` reads besides the batch. Borrowed for one call; a null pointer or
// an empty optional is an absent input.
struct PromptInputs {
  std::optional<std::string_view> base_prompt;
  std::optional<std::string_view> system_prompt;
  std::optional<std::string_view> team_instructions;
  std::optional<std::string_view> memory_section;         // finished section
  std::optional<std::string_view> canvas_section;         // finished section
  std::optional<std::string_view> workroom_repositories;  // finished section
  std::optional<std::string_view> workspace_pulse;        // finished section
  std::optional<std::string_view> date_time_line;         // ends the context section
  std::optional<std::string_view> manager_key;            // the owner's key, lower-case hex
  std::string_view agent_key;                             // lower-case hex
  const PromptChannelInfo* channel_info = nullptr;
  const ConversationContext* conversation = nullptr;
  const ProfileLookup* profiles = nullptr;
  // Batch authors who count as the agent's manager.
  const KeySet* manager_keys = nullptr;
  // The session's system prompt carries base prompt, system prompt, team instructions, memory
  // and canvas; the prompt text then leaves them out.
  bool system_prompt_supported = false;
  // The turn has a run whose posts the platform's command-line tool tags.
  bool run_posts = false;
};

}  // namespace tavrel::queue
