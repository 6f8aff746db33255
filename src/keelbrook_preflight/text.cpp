#include "keelbrook_preflight/text.hpp"

#include <optional>

#include "base/utf8.hpp"

namespace tavrel::keelbrook_preflight {
namespace {

std::u32string decode(std::string_view text) {
  if (auto decoded = base::decode_utf8(text)) return std::move(*decoded);
  return base::decode_utf8(base::sanitize_utf8(text)).value_or(std::u32string());
}

std::string encode_first(std::u32string_view text, std::size_t max_chars) {
  return base::encode_utf8(text.substr(0, max_chars));
}

// The characters with each run of white space made one space (none at either end); with
// `drop_controls`, control characters that are not white space are left out without ending a
// run.
std::u32string collapsed(std::string_view text, bool drop_controls) {
  std::u32string out;
  bool pending_space = false;
  for (char32_t c : decode(text)) {
    if (base::is_unicode_whitespace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (drop_controls && base::is_control_char(c)) continue;
    if (pending_space) out += U' ';
    pending_space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string sanitize_single_line(std::string_view text, std::size_t max_chars) {
  return encode_first(collapsed(text, true), max_chars);
}

std::string sanitize_multiline(std::string_view text, std::size_t max_chars) {
  std::u32string out;
  for (char32_t c : decode(base::trim_unicode_whitespace(text))) {
    if (base::is_control_char(c) && c != U'\t' && c != U'\n') continue;
    out += c;
  }
  return encode_first(out, max_chars);
}

std::string collapse_whitespace(std::string_view text) {
  return base::encode_utf8(collapsed(text, false));
}

bool is_blank(std::string_view text) { return base::trim_unicode_whitespace(text).empty(); }

}  // namespace tavrel::keelbrook_preflight
