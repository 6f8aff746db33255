/*
 * Decodes and encodes UTF-8 one scalar value at a time. Every reader here goes through decode_one,
 * so validation, counting, trimming, truncation and sanitizing all agree on what counts as
 * invalid. They differ only in how they handle a zero length: validation and decoding fail,
 * counting and truncation step one byte and count it as one character, trimming stops, and
 * sanitizing writes one U+FFFD per bad byte.
 */
#include "base/utf8.hpp"

namespace tavrel::base {
namespace {

// Reads the lead byte to pick the length and the payload bits, then shifts in six bits per
// continuation byte. Example: C3 A9 gives len 2 and out 0x03, then 0x03<<6|0x29 = 0xE9. The caller
// must keep i inside s. Returns 0 for a bad lead byte (a lone continuation byte or F8..FF), a
// sequence cut off by the end, or a non-continuation byte inside the sequence.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, min = 0x80, out = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, min = 0x800, out = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, min = 0x10000, out = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    out = out << 6 | (b & 0x3f);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), lead bytes F5..F7 (F5 alone
  // already gives 0x140000, above U+10FFFF), and UTF-16 surrogates.
  if (out < min || out > 0x10ffff || (out >= 0xd800 && out <= 0xdfff)) return 0;
  return len;
}

}  // namespace

std::size_t decode_utf8_char(std::string_view text, std::size_t at, char32_t& out) {
  return decode_one(text, at, out);
}

bool is_valid_utf8(std::string_view text) {
  char32_t c;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode_one(text, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound on the number of scalars, so this one reservation is enough.
  out.reserve(text.size());
  char32_t c;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode_one(text, i, c);
    if (n == 0) return std::nullopt;
    out += c;
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  char32_t c;
  for (std::size_t i = 0; i < text.size(); ++count) {
    std::size_t n = decode_one(text, i, c);
    // An invalid byte is skipped alone and still counted, so a cut-off three-byte sequence E2 82
    // counts as 2.
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t count = 0;
  char32_t c;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode_one(text, i, c);
    if (n == 0) {
      ++count;
      ++i;
      continue;
    }
    // Scalars above U+FFFF need a surrogate pair; an invalid byte, handled above, counts as one
    // unit.
    count += c > 0xffff ? 2 : 1;
    i += n;
  }
  return count;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  return trim_unicode_whitespace_end(trim_unicode_whitespace_start(text));
}

std::string_view trim_unicode_whitespace_start(std::string_view text) {
  std::size_t begin = 0;
  char32_t c;
  while (begin < text.size()) {
    std::size_t n = decode_one(text, begin, c);
    if (n == 0 || !is_unicode_whitespace(c)) break;
    begin += n;
  }
  return text.substr(begin);
}

std::string_view trim_unicode_whitespace_end(std::string_view text) {
  std::size_t end = text.size();
  char32_t c;
  while (end > 0) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    std::size_t n = decode_one(text, start, c);
    // The decoded length must reach exactly `end`. Otherwise trimming stops at a stray
    // continuation byte or a cut-short sequence and leaves it in place.
    if (n != end - start || !is_unicode_whitespace(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view truncate_utf8_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Here text.size() > max_bytes, so text[end] exists. Backing off past continuation bytes drops a
  // split character whole, e.g. C3 A9 with max_bytes 1 gives an empty view.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view truncate_utf8_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  char32_t c;
  for (std::size_t count = 0; i < text.size() && count < max_chars; ++count) {
    std::size_t n = decode_one(text, i, c);
    i += n == 0 ? 1 : n;
  }
  return text.substr(0, i);
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t c;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = decode_one(text, i, c);
    // Each bad byte becomes its own U+FFFD, so the cut-off E2 82 turns into two replacement
    // characters.
    if (n == 0) {
      append_utf8(out, 0xfffd);
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace tavrel::base
