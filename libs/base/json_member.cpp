/*
 * Looks up members and reads whole numbers in nlohmann::json values without throwing. A non-object
 * or a missing name gives a null pointer, and a value of another type or out of range gives
 * nothing. The member helpers chain the lookup with a type check.
 */
#include "base/json_member.hpp"

#include <limits>

namespace tavrel::base {

const nlohmann::json* json_member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

nlohmann::json* json_member(nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

const std::string* json_text_member(const nlohmann::json& value, std::string_view name) {
  const nlohmann::json* member = json_member(value, name);
  return member != nullptr && member->is_string() ? &member->get_ref<const std::string&>()
                                                  : nullptr;
}

std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A signed integer counts only when it is not negative: -1 gives nothing and 5 gives 5. Floats
  // such as 5.0 give nothing.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_signed(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // An unsigned value above 9223372036854775807 does not fit in int64 and gives nothing.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> json_unsigned_member(const nlohmann::json& value,
                                                  std::string_view name) {
  const nlohmann::json* member = json_member(value, name);
  // A missing member and a member that is not a non-negative whole number both give nothing, so
  // callers cannot tell them apart.
  if (member == nullptr) return std::nullopt;
  return json_unsigned(*member);
}

}  // namespace tavrel::base
