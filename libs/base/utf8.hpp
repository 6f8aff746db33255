// UTF-8 text helpers: validation, decoding to Unicode scalar values, lengths in the three units
// the system counts (bytes, scalar values, UTF-16 code units), Unicode White_Space trimming, and
// truncation on character boundaries. Pure functions; never throw.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::base {

bool is_valid_utf8(std::string_view text);

// Scalar values of valid UTF-8; nothing when the text is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);
// Decodes the scalar value that starts at byte `at` (which must be inside the text) into `out`;
// returns its length in bytes, or 0 when the bytes there are not a valid UTF-8 sequence
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8_char(std::string_view text, std::size_t at, char32_t& out);
// Appends the UTF-8 form of one scalar value (surrogates and values above U+10FFFF are written
// as U+FFFD).
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);

// Number of Unicode scalar values (valid UTF-8 expected; each invalid byte counts as one).
std::size_t utf8_char_count(std::string_view text);
// Number of UTF-16 code units the text would take (scalars above U+FFFF count two).
std::size_t utf16_length(std::string_view text);

// The Unicode White_Space property (25 code points).
bool is_unicode_whitespace(char32_t c);
// The text without leading and trailing White_Space characters (trimming stops at a sequence
// that is not valid UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);
// The text without leading White_Space characters.
std::string_view trim_unicode_whitespace_start(std::string_view text);
// The text without trailing White_Space characters.
std::string_view trim_unicode_whitespace_end(std::string_view text);

// A control character (general category Cc): U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control_char(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_utf8_bytes(std::string_view text, std::size_t max_bytes);
// The first `max_chars` scalar values.
std::string_view truncate_utf8_chars(std::string_view text, std::size_t max_chars);

// Replaces invalid sequences with U+FFFD.
std::string sanitize_utf8(std::string_view text);

}  // namespace tavrel::base
