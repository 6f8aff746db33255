// Members of JSON values whose shape nobody vouches for (an adapter's answer, a relay's events):
// a value that is not an object, an object without the member, or a member of another type
// gives nothing, never an exception. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::base {

// The member `name`, or nullptr.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view name);
nlohmann::json* json_member(nlohmann::json& value, std::string_view name);

// The member `name` when it is a string, or nullptr.
const std::string* json_text_member(const nlohmann::json& value, std::string_view name);

// A JSON integer by its value, whichever way it is stored: parsed text holds non-negative
// integers as unsigned, JSON built in code may hold them as signed. Nothing for a value that is
// not an integer, or whose value does not fit the type.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value);
std::optional<std::int64_t> json_signed(const nlohmann::json& value);

// The member `name` when it is an integer of at least zero (every such JSON integer fits 64
// bits), or nothing.
std::optional<std::uint64_t> json_unsigned_member(const nlohmann::json& value,
                                                  std::string_view name);

}  // namespace tavrel::base
