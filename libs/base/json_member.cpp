#include "base/json_member.hpp"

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

std::optional<std::uint64_t> json_unsigned_member(const nlohmann::json& value,
                                                  std::string_view name) {
  const nlohmann::json* member = json_member(value, name);
  if (member == nullptr || !member->is_number_integer()) return std::nullopt;
  if (!member->is_number_unsigned() && member->get<std::int64_t>() < 0) return std::nullopt;
  return member->get<std::uint64_t>();
}

}  // namespace tavrel::base
