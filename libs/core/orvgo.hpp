// Bounded reading of small JSON documents published for the hosted Orv assistants.
//
// A document is checked in a fixed order that bounds the work before any member is read: its
// byte size, then its syntax, then the structural bounds of the whole value (depth, array and
// object sizes, member-name and string lengths, finite numbers), then its shape and version.
// Each failure is one caller-supplied message; the readers here keep no state and log nothing.
// The record readers built on these helpers live in `orvgo/policy.hpp`.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavrel::core::orvgo {

// Structural bounds applied to every value of a document.
inline constexpr std::size_t kMaxDepth = 6;  // levels below the top-level value (level 0)
inline constexpr std::size_t kMaxArrayElements = 64;
inline constexpr std::size_t kMaxObjectMembers = 48;
inline constexpr std::size_t kMaxMemberNameBytes = 64;
// The only document version these readers understand.
inline constexpr double kDocumentVersion = 1.0;

// The five messages of `bounded_object`, in the order its checks run.
struct BoundedMessages {
  std::string_view too_large;
  std::string_view not_json;
  std::string_view exceeds_bounds;
  std::string_view not_object;
  std::string_view unsupported_version;
};

// Reads `document` (UTF-8 bytes) under the bounds and returns its top-level object, whose member
// "v" is a number equal to 1. Fails with the first message whose check fails: more than
// `max_bytes` bytes; not one strict JSON value (surrounding white space allowed; a byte order
// mark, a member given twice or anything else after the value is refused); a value outside the
// bounds (strings limited to `max_string_utf16` UTF-16 code units); not an object; "v" missing,
// not a number or not 1.
expected<nlohmann::json, std::string> bounded_object(std::string_view document,
                                                     std::size_t max_bytes,
                                                     std::size_t max_string_utf16,
                                                     const BoundedMessages& messages);

// True when `value`, found `depth` levels below the top-level value, and everything inside it
// keeps the structural bounds. Call it on the top-level value with depth 0.
bool bounded(const nlohmann::json& value, std::size_t depth, std::size_t max_string_utf16);

// The member `name` of `object` when it is an object; nullptr when it is absent or null; the
// message when it holds anything else. The pointer refers into `object`.
expected<const nlohmann::json*, std::string> opt_obj(const nlohmann::json& object,
                                                     std::string_view name,
                                                     std::string_view message);

// The member `name` of `object` when it is a string of at most `max_utf16` UTF-16 code units;
// nothing when it is absent or null; the message when it is anything else or longer.
expected<std::optional<std::string>, std::string> opt_str(const nlohmann::json& object,
                                                          std::string_view name,
                                                          std::size_t max_utf16,
                                                          std::string_view message);

}  // namespace tavrel::core::orvgo
