/*
 * Bounds checks for JSON documents under a policy on size, depth, counts and string length.
 * bounded_object measures the raw text, parses it strictly, walks the value with bounded, and then
 * requires an object whose "v" equals kDocumentVersion. Each failure maps to one of the caller's
 * BoundedMessages texts. opt_obj and opt_str read optional members of an accepted object, treating
 * null the same as absence.
 */
#include "core/orvgo.hpp"

#include <cmath>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace tavrel::core::orvgo {
namespace {

// The UTF-16 length is only counted when the byte length could exceed the limit: a string never
// has more UTF-16 code units than bytes.
bool string_within(std::string_view text, std::size_t max_utf16) {
  // For example, a 10-byte string under a limit of 10 passes without counting, while "é" is 2
  // bytes but only 1 UTF-16 unit.
  return text.size() <= max_utf16 || base::utf16_length(text) <= max_utf16;
}

}  // namespace

bool bounded(const nlohmann::json& value, std::size_t depth, std::size_t max_string_utf16) {
  // Depth is checked before the type, so even a scalar one level past kMaxDepth fails; the top
  // value is depth 0.
  if (depth > kMaxDepth) return false;
  switch (value.type()) {
    case nlohmann::json::value_t::array:
      if (value.size() > kMaxArrayElements) return false;
      for (const auto& element : value) {
        if (!bounded(element, depth + 1, max_string_utf16)) return false;
      }
      return true;
    case nlohmann::json::value_t::object:
      if (value.size() > kMaxObjectMembers) return false;
      for (const auto& [name, member] : value.items()) {
        // Member names are measured in bytes, while string values are measured in UTF-16 units.
        if (name.size() > kMaxMemberNameBytes) return false;
        if (!bounded(member, depth + 1, max_string_utf16)) return false;
      }
      return true;
    case nlohmann::json::value_t::string:
      return string_within(value.get_ref<const std::string&>(), max_string_utf16);
    case nlohmann::json::value_t::number_float:
      // A float must be finite; null, booleans and integers always pass.
      return std::isfinite(value.get<double>());
    default:
      return true;
  }
}

expected<nlohmann::json, std::string> bounded_object(std::string_view document,
                                                     std::size_t max_bytes,
                                                     std::size_t max_string_utf16,
                                                     const BoundedMessages& messages) {
  // The byte limit is checked before parsing, so an oversized document is never parsed.
  if (document.size() > max_bytes) return unexpected(std::string(messages.too_large));
  // Strict: a byte order mark, a member given twice or anything after the value is not JSON.
  auto parsed = base::parse_json_strict(document);
  if (!parsed) {
    // A value nested deeper than the reader's limit is far deeper than the policy's bounds.
    return unexpected(std::string(parsed.error().kind == base::JsonError::Kind::kTooDeep
                                      ? messages.exceeds_bounds
                                      : messages.not_json));
  }
  nlohmann::json& value = *parsed;
  // Bounds come before the object test, so an oversized array reports exceeds_bounds rather than
  // not_object.
  if (!bounded(value, 0, max_string_utf16)) return unexpected(std::string(messages.exceeds_bounds));
  if (!value.is_object()) return unexpected(std::string(messages.not_object));
  const auto version = value.find("v");
  // "v" is compared as a double, so the integer and float spellings of the same number both match,
  // while a string "v" fails.
  if (version == value.end() || !version->is_number() ||
      version->get<double>() != kDocumentVersion) {
    return unexpected(std::string(messages.unsupported_version));
  }
  return std::move(value);
}

expected<const nlohmann::json*, std::string> opt_obj(const nlohmann::json& object,
                                                     std::string_view name,
                                                     std::string_view message) {
  const auto member = object.find(name);
  // An absent or null member succeeds with a null pointer.
  if (member == object.end() || member->is_null()) return nullptr;
  if (!member->is_object()) return unexpected(std::string(message));
  // The pointer refers into `object` and is valid only while that object lives unchanged.
  return &*member;
}

expected<std::optional<std::string>, std::string> opt_str(const nlohmann::json& object,
                                                          std::string_view name,
                                                          std::size_t max_utf16,
                                                          std::string_view message) {
  const auto member = object.find(name);
  if (member == object.end() || member->is_null()) return std::optional<std::string>{};
  if (!member->is_string()) return unexpected(std::string(message));
  const auto& text = member->get_ref<const std::string&>();
  // A non-string value and an overlong string fail with the same caller text; on success a copy of
  // the text is returned.
  if (!string_within(text, max_utf16)) return unexpected(std::string(message));
  return std::optional<std::string>{text};
}

}  // namespace tavrel::core::orvgo
