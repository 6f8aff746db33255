// ASCII letter case: only A-Z and a-z change or compare equal across case; every other byte
// (digits, punctuation, each byte of a UTF-8 sequence) is left as it is. For protocol words,
// hex digits, names and keys; never for human text. Pure; never throw.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::base {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);

// Same length and the same bytes once both are ASCII-lower-cased.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace tavrel::base
