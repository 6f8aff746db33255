// Internal helpers of this library's typed JSON readers: type checks and error texts in the
// wording of a strict record reader. Not part of the library's interface.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/json_member.hpp"
#include "base/uuid.hpp"
#include "keelbrook_protocol/json_error.hpp"

namespace tavrel::keelbrook::detail {

using Names = std::initializer_list<std::string_view>;

// "integer `5`", "string \"x\"", "map", "sequence", ...: how an unexpected value is described.
std::string describe_value(const nlohmann::json& value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string describe_choices(Names names);

JsonReadError invalid_type(const nlohmann::json& value, std::string_view expected);
JsonReadError missing_field(std::string_view key);
JsonReadError invalid_length(std::size_t length, std::string_view expected);

// Refuses the first member whose key is not among `names` ("unknown field `x`, expected ...").
expected<void, JsonReadError> refuse_unknown_members(const nlohmann::json& object, Names names);

expected<std::string, JsonReadError> read_string(const nlohmann::json& value);
// Null reads as none.
expected<std::optional<std::string>, JsonReadError> read_optional_string(
    const nlohmann::json& value);
expected<bool, JsonReadError> read_bool(const nlohmann::json& value);
expected<std::uint16_t, JsonReadError> read_u16(const nlohmann::json& value);
// A string holding a UUID in any standard text form.
expected<base::Uuid, JsonReadError> read_uuid(const nlohmann::json& value);

// A required member of an object: "missing field `key`" when absent.
template <class T, class Reader>
expected<T, JsonReadError> required(const nlohmann::json& object, std::string_view key,
                                    Reader read) {
  const nlohmann::json* v = base::json_member(object, key);
  if (v == nullptr) return unexpected(missing_field(key));
  return read(*v);
}

}  // namespace tavrel::keelbrook::detail
