#include "keelbrook_preflight/text.hpp"

#include <optional>

#include "base/utf8.hpp"

namespace tavrel::keelbrook_preflight {
namespace {

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

std::u32string decode(std::string_view text) {
  if (auto decoded = base::decode_utf8(text)) return std::move(*decoded);
  return base::decode_utf8(base::sanitize_utf8(text)).value_or(std::u32string());
}

std::string encode_first(std::u32string_view text, std::size_t max_chars) {
  return base::encode_utf8(text.substr(0, max_chars));
}

}  // namespace

std::string sanitize_single_line(std::string_view text, std::size_t max_chars) {
  std::u32string out;
  bool pending_space = false;
  for (char32_t c : decode(text)) {
    if (base::is_unicode_whitespace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (is_control(c)) continue;
    if (pending_space) out += U' ';
    pending_space = false;
    out += c;
  }
  return encode_first(out, max_chars);
}

std::string sanitize_multiline(std::string_view text, std::size_t max_chars) {
  std::u32string out;
  for (char32_t c : decode(base::trim_unicode_whitespace(text))) {
    if (is_control(c) && c != U'\t' && c != U'\n') continue;
    out += c;
  }
  return encode_first(out, max_chars);
}

std::string collapse_whitespace(std::string_view text) {
  std::u32string out;
  bool pending_space = false;
  for (char32_t c : decode(text)) {
    if (base::is_unicode_whitespace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += U' ';
    pending_space = false;
    out += c;
  }
  return base::encode_utf8(out);
}

bool is_blank(std::string_view text) { return base::trim_unicode_whitespace(text).empty(); }

}  // namespace tavrel::keelbrook_preflight
