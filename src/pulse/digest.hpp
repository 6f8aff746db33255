// The "[Workspace Pulse]" prompt section written from a `PulseSummary`: a header that dates the
// digest and tells the agent how to treat it, the active channels with their newest messages,
// and the recently pushed repositories.
//
// The section never exceeds `kMaxDigestChars` characters: entries that do not fit are dropped
// from the end, never from the middle. Every quoted text is cleaned of control characters and
// line breaks and cut to a fixed number of characters; people are named by their profile display
// names when known, otherwise by the start of their key; times are told relative to `now`.
// Lengths count Unicode scalar values, not bytes.
//
// Pure functions over values: nothing here logs, blocks or fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/date_time_display.hpp"
#include "pulse/summary.hpp"
#include "queue/prompt_records.hpp"

namespace tavrel::pulse {

inline constexpr std::string_view kPulseHeading = "[Workspace Pulse]";
inline constexpr std::size_t kMaxDigestChars = 3600;
// Longest channel, repository, branch and person name shown; longest message excerpt.
inline constexpr std::size_t kMaxNameChars = 48;
inline constexpr std::size_t kMaxExcerptChars = 140;
// Characters of a key that name a person without a usable profile.
inline constexpr std::size_t kKeyLabelChars = 8;
inline constexpr std::size_t kCommitChars = 7;

// Control characters become spaces, white-space runs one space, the ends are trimmed; a result
// longer than `max_chars` keeps `max_chars` - 1 characters and ends with "…".
std::string clean(std::string_view text, std::size_t max_chars);

// "just now" below 90 seconds, then whole minutes, hours or days: "{}m ago", "{}h ago",
// "{}d ago". A `then` after `now` is "just now".
std::string ago(std::uint64_t now, std::uint64_t then);

// The cleaned display name of the key's profile, or the key's first eight characters.
std::string label(std::string_view key, const queue::ProfileLookup* profiles);

// The section text; lines separated by a line feed, none at the end. `display` dates the header
// in the person's conventions; without it the header's clock is UTC.
std::string render(std::uint64_t now, const PulseSummary& summary,
                   const queue::ProfileLookup* profiles, const core::DateTimeDisplay* display);

}  // namespace tavrel::pulse
