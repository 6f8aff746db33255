/*
 * Turns one event into a space-wide agents pause order, or into the sentence for the first rule it
 * breaks, and picks the order in force from many events. validate_pause_event checks in this
 * order: kind, tags, content size, JSON content and note length. newest_pause runs every event
 * through it and keeps the greatest (created_at, paused) pair.
 */
#include "core/agents_pause.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace tavrel::core::agents_pause {
namespace {

// These sentences are the error texts of validate_pause_event, one for each rule.
constexpr std::string_view kNotPause = "not an agents pause event";
constexpr std::string_view kChannelTag = "an agents pause is the space's, never a channel's";
constexpr std::string_view kSecondDTag = "an agents pause carries one d tag";
constexpr std::string_view kBadDTag = "an agents pause's d tag must be \"agents\"";
constexpr std::string_view kTooLarge = "an agents pause is at most 2 KiB";
constexpr std::string_view kBadContent = "an agents pause needs a boolean paused";
constexpr std::string_view kNoteTooLong = "an agents pause note is at most 280 characters";

struct PauseContent {
  bool paused = false;
  std::optional<std::string> note;
};

// The note member: absent or null gives none, a string its text, anything else fails.
bool read_note(const nlohmann::json& value, std::optional<std::string>& note) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  note = value.get<std::string>();
  return true;
}

// Reads the object form {"paused": bool, "note": string|null, ...} or the positional form
// [paused] / [paused, note]. A member given twice or trailing text fails.
std::optional<PauseContent> read_content(std::string_view text) {
  auto value = base::parse_json_strict(text);
  if (!value) return std::nullopt;
  PauseContent content;
  // In the object form, members other than paused and note are not looked at, so {"paused": true,
  // "x": 1} reads as a pause with no note.
  if (value->is_object()) {
    const auto paused = value->find("paused");
    if (paused == value->end() || !paused->is_boolean()) return std::nullopt;
    content.paused = paused->get<bool>();
    if (const auto note = value->find("note"); note != value->end()) {
      if (!read_note(*note, content.note)) return std::nullopt;
    }
    return content;
  }
  if (value->is_array()) {
    // The positional form takes one or two elements. [true] is a pause with no note and [false,
    // null] is a lift with no note, while [] and [true, "a", 1] fail.
    if (value->empty() || value->size() > 2 || !(*value)[0].is_boolean()) return std::nullopt;
    content.paused = (*value)[0].get<bool>();
    if (value->size() == 2 && !read_note((*value)[1], content.note)) return std::nullopt;
    return content;
  }
  return std::nullopt;
}

}  // namespace

expected<AgentsPause, std::string> validate_pause_event(const nostr::Event& event) {
  if (event.kind != kAgentsPauseKind) return unexpected(std::string(kNotPause));

  const nostr::Tag* d_tag = nullptr;
  for (const nostr::Tag& tag : event.tags) {
    // Any h tag refuses the event, whether it comes before or after the d tag.
    if (tag.name() == "h") return unexpected(std::string(kChannelTag));
    if (tag.name() == "d") {
      if (d_tag != nullptr) return unexpected(std::string(kSecondDTag));
      d_tag = &tag;
    }
  }
  if (d_tag == nullptr || d_tag->get(1) != kAgentsPauseDTag) {
    return unexpected(std::string(kBadDTag));
  }

  // The byte limit is checked before parsing, so oversized content never reaches the JSON reader.
  if (event.content.size() > kMaxPauseContentBytes) return unexpected(std::string(kTooLarge));
  auto content = read_content(event.content);
  if (!content) return unexpected(std::string(kBadContent));

  std::optional<std::string> note;
  if (content->note) {
    // The length is counted in UTF-16 units after trimming, so surrounding white space is free and
    // a character outside the Basic Multilingual Plane counts as two. A note of only white space
    // becomes none.
    const std::string_view trimmed = base::trim_unicode_whitespace(*content->note);
    if (base::utf16_length(trimmed) > kMaxPauseNoteUtf16) {
      return unexpected(std::string(kNoteTooLong));
    }
    if (!trimmed.empty()) note = std::string(trimmed);
  }
  return AgentsPause{event.pubkey.to_hex(), std::move(note), event.created_at, content->paused};
}

std::optional<AgentsPause> newest_pause(std::span<const nostr::Event> events) {
  std::optional<AgentsPause> newest;
  for (const nostr::Event& event : events) {
    auto order = validate_pause_event(event);
    if (!order) continue;
    // A lift at second 100 followed by a pause at 100 leaves the pause. A pause at 100 followed by
    // a lift at 100 also leaves the pause, because (100, false) >= (100, true) is false.
    if (!newest || std::pair(order->created_at, order->paused) >=
                       std::pair(newest->created_at, newest->paused)) {
      newest = std::move(*order);
    }
  }
  return newest;
}

}  // namespace tavrel::core::agents_pause
