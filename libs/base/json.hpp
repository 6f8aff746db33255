// JSON helpers on nlohmann::json. The strict reader refuses what nlohmann accepts silently: a
// member given twice in one object at any depth (nlohmann keeps the last one), and anything but
// white space after the value.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavrel::base {

struct JsonError {
  // A description of what is wrong, e.g. "duplicate member `id`" or the parser's message. The
  // parser's excerpt of the input ("; last read: '...'") is left out: the input may be decrypted
  // or secret text, and error texts end up in logs.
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
