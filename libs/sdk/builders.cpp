/*
 * Builds unsigned event templates by setting the kind and content and appending tags in a fixed
 * order through the shared push helper, which turns each list of texts into a tag or an InvalidTag
 * error. The message builder checks its own limits first and then chains the thread, mention and
 * media helpers. The observer-frame builder checks the frame type, the ciphertext shape and both
 * keys before building anything. Each builder returns the first error it meets and discards its
 * partly built template.
 */
#include "sdk/builders.hpp"

#include <unordered_set>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "core/kind.hpp"
#include "core/observer.hpp"

namespace tavrel::sdk::builders {
namespace {

constexpr std::string_view kTelemetryFrame = "telemetry";
constexpr std::string_view kControlFrame = "control";
constexpr std::size_t kPubkeyHexChars = 64;

// Appends a tag made through `tag`, or gives its error.
expected<void, SdkError> push(std::vector<nostr::Tag>& tags, std::vector<std::string> values) {
  auto t = tag(std::move(values));
  if (!t) return unexpected(std::move(t).error());
  tags.push_back(std::move(*t));
  return {};
}

}  // namespace

expected<nostr::Tag, SdkError> tag(std::vector<std::string> values) {
  auto t = nostr::Tag::parse(std::move(values));
  if (!t) return unexpected(SdkError{SdkError::InvalidTag{t.error().message}});
  return std::move(*t);
}

expected<std::string, SdkError> check_pubkey_hex(std::string_view key, std::string_view field) {
  // Both the length and every character must pass, so a 63-digit or 65-digit key fails even when
  // all its digits are hex.
  bool ok = key.size() == kPubkeyHexChars;
  for (char c : key) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  if (!ok) {
    return unexpected(SdkError{
        SdkError::InvalidInput{std::string(field) + " must be a 64-character hex pubkey"}});
  }
  // Mixed-case input is accepted and returned lower-cased, so callers always get one form of the
  // key.
  return base::ascii_lowercase(key);
}

expected<void, SdkError> thread_tags(std::vector<nostr::Tag>& tags, const ThreadRef& thread) {
  // When the message answers the root itself, root and reply are the same id and only the reply
  // tag is written; otherwise a root tag comes first.
  if (thread.root != thread.reply) {
    if (auto ok = push(tags, {"e", thread.root.to_hex(), "", "root"}); !ok) return ok;
  }
  return push(tags, {"e", thread.reply.to_hex(), "", "reply"});
}

expected<void, SdkError> mention_tags(std::vector<nostr::Tag>& tags,
                                      const std::vector<std::string>& mentions) {
  // The limit applies to the raw count before duplicates are dropped, so 51 entries fail even if
  // they name fewer distinct keys.
  if (mentions.size() > kMaxMentions) return unexpected(SdkError{SdkError::TooManyMentions{}});
  std::unordered_set<std::string> added;
  for (const std::string& mention : mentions) {
    // Keys are lower-cased before the duplicate check, so upper- and lower-case spellings of one
    // key yield a single p tag; mentions are not checked as hex here.
    std::string key = base::ascii_lowercase(mention);
    if (!added.insert(key).second) continue;
    if (auto ok = push(tags, {"p", std::move(key)}); !ok) return ok;
  }
  return {};
}

expected<void, SdkError> imeta_tags(std::vector<nostr::Tag>& tags,
                                    const std::vector<std::vector<std::string>>& imeta) {
  // Entries are pushed as given; an empty entry stops with InvalidTag and leaves the tags appended
  // before it in the caller's list.
  for (const auto& entry : imeta) {
    if (auto ok = push(tags, entry); !ok) return ok;
  }
  return {};
}

expected<nostr::EventTemplate, SdkError> build_message(
    const base::Uuid& channel_id, std::string_view content, const std::optional<ThreadRef>& thread,
    const std::vector<std::string>& mentions, bool broadcast,
    const std::vector<std::vector<std::string>>& imeta) {
  // The limit counts bytes: 65536 bytes pass, and 65537 fail with ContentTooLarge{65536, 65537}.
  if (content.size() > kMaxMessageContentBytes) {
    return unexpected(SdkError{SdkError::ContentTooLarge{kMaxMessageContentBytes, content.size()}});
  }
  nostr::EventTemplate out;
  out.kind = core::kind::kChatMessage;
  if (auto ok = push(out.tags, {"h", channel_id.to_string()}); !ok) return unexpected(ok.error());
  if (thread) {
    if (auto ok = thread_tags(out.tags, *thread); !ok) return unexpected(ok.error());
  }
  if (auto ok = mention_tags(out.tags, mentions); !ok) return unexpected(ok.error());
  if (broadcast) {
    if (auto ok = push(out.tags, {"broadcast", "1"}); !ok) return unexpected(ok.error());
  }
  if (auto ok = imeta_tags(out.tags, imeta); !ok) return unexpected(ok.error());
  out.content = std::string(content);
  return out;
}

expected<nostr::EventTemplate, SdkError> build_reaction(const nostr::EventId& target_event_id,
                                                        std::string_view emoji) {
  // Counts characters, not bytes, so an emoji taking four bytes in UTF-8 counts once against the
  // 64.
  if (base::utf8_char_count(emoji) > kMaxEmojiChars) {
    return unexpected(SdkError{SdkError::EmojiTooLong{}});
  }
  nostr::EventTemplate out;
  out.kind = core::kind::kReaction;
  out.content = std::string(emoji);
  if (auto ok = push(out.tags, {"e", target_event_id.to_hex()}); !ok) return unexpected(ok.error());
  return out;
}

expected<nostr::EventTemplate, SdkError> build_remove_reaction(
    const nostr::EventId& reaction_event_id) {
  nostr::EventTemplate out;
  out.kind = core::kind::kReactionDeletion;
  if (auto ok = push(out.tags, {"e", reaction_event_id.to_hex()}); !ok) {
    return unexpected(ok.error());
  }
  return out;
}

expected<nostr::EventTemplate, SdkError> build_agent_observer_frame(
    std::string_view recipient_pubkey, std::string_view agent_pubkey, std::string_view frame_type,
    std::string_view content) {
  if (frame_type != kTelemetryFrame && frame_type != kControlFrame) {
    return unexpected(
        SdkError{SdkError::InvalidInput{"observer frame must be \"telemetry\" or "
                                        "\"control\""}});
  }
  // The checks run in the order frame type, content, recipient, agent, so the first one that fails
  // decides the error.
  if (!core::observer::content_looks_like_nip44(content)) {
    return unexpected(
        SdkError{SdkError::InvalidInput{"observer frame content must be NIP-44 v2 ciphertext"}});
  }
  auto recipient = check_pubkey_hex(recipient_pubkey, "recipient_pubkey");
  if (!recipient) return unexpected(std::move(recipient).error());
  auto agent = check_pubkey_hex(agent_pubkey, "agent_pubkey");
  if (!agent) return unexpected(std::move(agent).error());

  nostr::EventTemplate out;
  out.kind = core::kind::kObserverFrame;
  out.content = std::string(content);
  // Tags go out as p, agent, frame, with both keys in the lower-cased form that check_pubkey_hex
  // returned.
  for (auto values :
       {std::vector<std::string>{"p", *recipient}, std::vector<std::string>{"agent", *agent},
        std::vector<std::string>{"frame", std::string(frame_type)}}) {
    if (auto ok = push(out.tags, std::move(values)); !ok) return unexpected(ok.error());
  }
  return out;
}

}  // namespace tavrel::sdk::builders
