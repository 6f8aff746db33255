// JSON helpers on nlohmann::json. The strict reader refuses what nlohmann accepts silently: a
// member given twice in one object at any depth (nlohmann keeps the last one), and anything but
// white space after the value.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavrel::base {

struct JsonError {
  // A description of what is wrong, e.g. "duplicate member `id`" or the parser's message.
  std::string message;
};

expected<nlohmann::json, JsonError> parse_json_strict(std::string_view text);
expected<nlohmann::ordered_json, JsonError> parse_ordered_json_strict(std::string_view text);

// Compact text that never throws: invalid UTF-8 in strings is replaced with U+FFFD.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

}  // namespace tavrel::base
