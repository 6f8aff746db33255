// Cleaning of untrusted text before it enters a prompt: the broker's brief and the task text of
// a batch. Every count here is a count of Unicode scalar values, never of bytes, and every cut
// falls on a character boundary. A control character is one of general category Cc (U+0000 to
// U+001F and U+007F to U+009F); white space is the Unicode White_Space property. Text that is
// not valid UTF-8 has its bad bytes replaced by U+FFFD first. Pure functions; nothing fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::keelbrook_preflight {

// One line of at most `max_chars` characters: control characters that are not white space are
// removed, runs of white space become one space (none at either end), then the text is cut (a
// cut may leave a trailing space).
std::string sanitize_single_line(std::string_view text, std::size_t max_chars);

// Plain lines of at most `max_chars` characters: white space trimmed at both ends, then every
// control character but tab and line feed removed, then the text cut.
std::string sanitize_multiline(std::string_view text, std::size_t max_chars);

// The text split at runs of white space and joined with single spaces.
std::string collapse_whitespace(std::string_view text);

// True when the text holds nothing but white space.
bool is_blank(std::string_view text);

}  // namespace tavrel::keelbrook_preflight
