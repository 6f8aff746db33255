// JSON helpers on nlohmann::json. The strict reader is the one way JSON from outside the process
// is read. It refuses what nlohmann accepts silently:
// - a member given twice in one object at any depth (nlohmann keeps the last one);
// - anything but JSON white space after the value, a NUL byte included (nlohmann's lexer takes a
//   NUL for the end of the input);
// - a byte order mark before the value (nlohmann skips one);
// - more than `kMaxJsonNesting` nested arrays and objects. Copying, printing, comparing or
//   walking a value recurses once per level, so a deep value from outside would overflow the
//   stack wherever it goes next; the reader itself builds the value without recursion.
// Strings are moved into the value as they are read. Pure; safe on any thread; never throws.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavrel::base {

// Far above any record the system exchanges, far below what the stack can take.
inline constexpr std::size_t kMaxJsonNesting = 256;

struct JsonError {
  enum class Kind {
    kSyntax,           // not one well-formed JSON value
    kDuplicateMember,  // `duplicate_member` names the repeated member
    kTrailingData,     // a complete value followed by more than white space
    kTooDeep,          // more than kMaxJsonNesting nested arrays and objects
  };
  Kind kind = Kind::kSyntax;
  // A description of what is wrong, e.g. "duplicate member `id`", "JSON nested deeper than 256
  // levels" or the parser's message with its place ("parse error at line 1, column 9: ..."). The
  // parser's excerpt of the input ("; last read: '...'") is left out: the input may be
  // decrypted or secret text, and error texts end up in logs.
  std::string message;
  // The repeated member's name, when that is what is wrong.
  std::optional<std::string> duplicate_member;
};

// The parser's message without its excerpt of the input; an "; expected <token>" ending, a fixed
// token name, is kept.
std::string without_input_excerpt(std::string_view parser_message);

expected<nlohmann::json, JsonError> parse_json_strict(std::string_view text);
expected<nlohmann::ordered_json, JsonError> parse_ordered_json_strict(std::string_view text);

// Compact text that never throws: invalid UTF-8 in strings is replaced with U+FFFD.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

}  // namespace tavrel::base
