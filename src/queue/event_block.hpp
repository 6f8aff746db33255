// How one event is shown to the agent: its event block (labelled lines for id, channel, kind,
// sender, time, content, tags and what was read from the tags), the "Standing:" sentence that
// tells the agent what authority the sender has over it, the names used for people, and the
// detection of a slash command at the start of a message.
//
// The block's field lines are the only lines of a block that start at the left margin: every
// further line of a value taken from the event (its content above all, but also tag values) is
// indented by two spaces, and names from profiles and channel metadata lose their control
// characters and line separators. So nothing a member writes can pose as a field of the block,
// in particular not as its "Standing:" line; the base prompt tells the agent so.
//
// Pure functions over values: no I/O, no logging, no failure. Missing inputs only shorten the
// output (no profiles: raw keys; no manager key: no standing line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "nostr/event.hpp"
#include "queue/batch.hpp"
#include "queue/prompt_records.hpp"

namespace tavrel::queue {

// Longest profile label shown, in characters.
inline constexpr std::size_t kMaxPromptLabelChars = 64;

// A name for display on one line: Unicode white space trimmed at both ends, control characters
// and the line and paragraph separators (U+2028, U+2029) dropped, cut to 64 characters.
std::string clean_prompt_label(std::string_view text);

// The text with two spaces inserted after every line break (LF, CR, CR LF, VT, FF, U+0085,
// U+2028, U+2029), so that only its first line can start at the left margin.
std::string indent_continuation_lines(std::string_view text);

// The creation time as RFC 3339 in UTC with whole seconds and "+00:00"
// ("2025-03-01T09:30:00+00:00"), years past 9999 in the expanded form
// ("+10000-01-01T00:00:00+00:00"); beyond the year 262142, the decimal number of seconds.
std::string event_time_text(std::uint64_t created_at);

// "{name} (#{uuid})" with the cleaned channel name, or the UUID alone without channel
// information; the UUID hyphenated and lower-case.
std::string channel_label(const base::Uuid& channel, const PromptChannelInfo* channel_info);

// The profile label of a key: the record's display name, else its NIP-05 identifier, whichever
// is first non-empty once cleaned (`clean_prompt_label`). Nothing without a lookup or record.
std::optional<std::string> resolve_prompt_label(std::string_view key,
                                                const ProfileLookup* profiles);

// "{label} ({key})" with the key as given, or the key alone when it has no label.
std::string format_prompt_actor(std::string_view key, const ProfileLookup* profiles);

// The event block:
//   Event ID, Channel, Kind, From, Time and Content lines, then "Tags: [...]" (compact JSON),
//   then "Parsed: parent=…, root=…, mentions=[…], attachments=[…]" when any item applies.
std::string format_event_block(const base::Uuid& channel, const PromptChannelInfo* channel_info,
                               const nostr::Event& event, const ProfileLookup* profiles);

// The "Standing: …" sentence of an event, or nothing when no manager key is known.
// `manager_keys`, when given, decides alone who is the manager (an empty set: nobody);
// otherwise the author is the manager when its key equals the trimmed manager key ignoring
// ASCII case. `agent_key` (lower-case hex) enables the scheduled-task lines.
std::optional<std::string> standing_line(const nostr::Event& event,
                                         std::optional<std::string_view> manager_key,
                                         const KeySet* manager_keys, const ProfileLookup* profiles,
                                         std::optional<std::string_view> agent_key);

// The event block followed, when there is one, by a line feed and the standing line; reads the
// inputs' profiles, manager key, manager keys and agent key.
std::string format_event_block_with_standing(const base::Uuid& channel,
                                             const PromptChannelInfo* channel_info,
                                             const nostr::Event& event, const PromptInputs& inputs);

// The slash command a batch of exactly one event (and no interrupted events) starts with, after
// any leading NIP-19 mention tokens and "@" mentions: the whole rest of the content, from a "/"
// followed by an ASCII letter or digit. `names` are the known display names and NIP-05
// identifiers, matched after "@" ignoring ASCII case (the longest first), so that names with
// spaces are skipped whole.
std::optional<std::string> slash_command_for_batch(const FlushBatch& batch,
                                                   std::vector<std::string> names);

}  // namespace tavrel::queue
