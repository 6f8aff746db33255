/*
 * Builds the error texts of the typed JSON readers, and provides small readers for strings,
 * booleans, u16 values and UUIDs. describe_value names a JSON value's kind and content, and
 * describe_choices lists the accepted names. The invalid_type, missing_field and invalid_length
 * helpers wrap these in fixed wording, and each reader returns its value or one such error.
 */
#include "keelbrook_protocol/record_reader.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace tavrel::keelbrook::detail {

std::string describe_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::string:
      // Strings are quoted through debug_quoted rather than pasted in raw.
      return "string " + base::debug_quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string describe_choices(Names names) {
  std::string out;
  // Examples: no names gives "no fields", {a} gives "`a`", {a, b} gives "`a` or `b`", and {a, b,
  // c} gives "one of `a`, `b`, `c`".
  if (names.size() == 0) return "no fields";
  if (names.size() == 1) return fmt::format("`{}`", *names.begin());
  if (names.size() == 2) {
    return fmt::format("`{}` or `{}`", *names.begin(), *(names.begin() + 1));
  }
  out = "one of ";
  bool first = true;
  for (std::string_view n : names) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("`{}`", n);
  }
  return out;
}

JsonReadError invalid_type(const nlohmann::json& value, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe_value(value), expected)};
}

JsonReadError missing_field(std::string_view key) {
  return {fmt::format("missing field `{}`", key)};
}

JsonReadError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

expected<void, JsonReadError> refuse_unknown_members(const nlohmann::json& object, Names names) {
  // Members are checked in the object's iteration order, and the first unknown one is reported; an
  // empty object always passes.
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (std::string_view n : names) known = known || n == key;
    if (!known) {
      return unexpected(JsonReadError{
          fmt::format("unknown field `{}`, expected {}", key, describe_choices(names))});
    }
  }
  return {};
}

expected<std::string, JsonReadError> read_string(const nlohmann::json& value) {
  if (!value.is_string()) return unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

expected<std::optional<std::string>, JsonReadError> read_optional_string(
    const nlohmann::json& value) {
  // null gives none; any other non-string gives the same error as read_string.
  if (value.is_null()) return std::optional<std::string>{};
  auto s = read_string(value);
  if (!s) return unexpected(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

expected<bool, JsonReadError> read_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

expected<std::uint16_t, JsonReadError> read_u16(const nlohmann::json& value) {
  // Signed and unsigned integers are both accepted within 0..65535. Example: 70000 or -1 gives
  // "invalid value: integer `70000`, expected u16" (with its own number), while 1.0 or "1" gives
  // an invalid-type error, since neither is an integer.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= 0xFFFF) return static_cast<std::uint16_t>(v);
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
             value.get<std::int64_t>() <= 0xFFFF) {
    return static_cast<std::uint16_t>(value.get<std::int64_t>());
  }
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return unexpected(
        JsonReadError{fmt::format("invalid value: {}, expected u16", describe_value(value))});
  }
  return unexpected(invalid_type(value, "u16"));
}

expected<base::Uuid, JsonReadError> read_uuid(const nlohmann::json& value) {
  if (!value.is_string()) return unexpected(invalid_type(value, "a UUID string"));
  // A string that is not a UUID gets an invalid-value error naming the string, distinct from the
  // invalid-type error given for a non-string.
  auto uuid = base::Uuid::parse(value.get_ref<const std::string&>());
  if (!uuid) {
    return unexpected(JsonReadError{
        fmt::format("invalid value: {}, expected a UUID string", describe_value(value))});
  }
  return *uuid;
}

}  // namespace tavrel::keelbrook::detail
