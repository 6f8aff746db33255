#include "base/debug_text.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavrel::base {
namespace {

// Characters a debug rendering shows as \u{...} because they print as nothing or as blank
// space: controls, format characters, separators other than the plain space, private-use
// characters and noncharacters. (Unassigned code points are shown as they are.)
bool is_invisible(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x00, 0x1f},        {0x7f, 0x9f},       {0xa0, 0xa0},       {0xad, 0xad},
      {0x600, 0x605},      {0x61c, 0x61c},     {0x6dd, 0x6dd},     {0x70f, 0x70f},
      {0x890, 0x891},      {0x8e2, 0x8e2},     {0x1680, 0x1680},   {0x180e, 0x180e},
      {0x2000, 0x200f},    {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},
      {0x3000, 0x3000},    {0xd800, 0xf8ff},   {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},
      {0xfff9, 0xfffb},    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f},
      {0x1bca0, 0x1bca3},  {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
      {0xf0000, 0x10ffff},
  };
  if ((c & 0xfffe) == 0xfffe) return true;  // U+FFFE and U+FFFF of every plane
  for (const Range& r : kRanges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  auto scalars = decode_utf8(text);
  if (!scalars) {
    // Not UTF-8 (JSON texts always are): fall back to one character per byte.
    scalars.emplace();
    for (char c : text) scalars->push_back(static_cast<unsigned char>(c));
  }
  std::string out = "\"";
  for (char32_t c : *scalars) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_invisible(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace tavrel::base
