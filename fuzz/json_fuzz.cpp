// libFuzzer target for the strict JSON reader. Any byte string is read in both value forms.
// Findings: crashes, leaks, sanitizer reports, hangs, and these broken promises:
// - the two forms disagree on the verdict, the kind of fault or the value;
// - a fault message quotes the input or is empty; a repeated member goes unnamed;
// - an accepted text holds a NUL byte or a byte order mark, or nests deeper than the limit;
// - nlohmann's own (lenient) reading refuses an accepted text or reads another value, or accepts
//   a refused one for a reason other than a repeated member, the nesting limit, a NUL or a byte
//   order mark;
// - the compact text of an accepted value does not read back as the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace {

using tavrel::base::JsonError;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Nesting of arrays and objects, walked without recursion.
std::size_t depth_of(const nlohmann::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = tavrel::base::parse_json_strict(text);
  auto ordered = tavrel::base::parse_ordered_json_strict(text);
  if (plain.has_value() != ordered.has_value()) __builtin_trap();

  if (!plain) {
    const JsonError& error = plain.error();
    if (error.kind != ordered.error().kind || error.message != ordered.error().message) {
      __builtin_trap();
    }
    if (error.message.empty() || error.message.find("last read") != std::string::npos) {
      __builtin_trap();
    }
    if ((error.kind == JsonError::Kind::kDuplicateMember) != error.duplicate_member.has_value()) {
      __builtin_trap();
    }
    // nlohmann's parser builds without recursion; the value is only destroyed.
    const auto lenient = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    const bool explained = error.kind == JsonError::Kind::kDuplicateMember ||
                           error.kind == JsonError::Kind::kTooDeep ||
                           text.find('\0') != std::string_view::npos ||
                           text.starts_with(kByteOrderMark);
    if (!lenient.is_discarded() && !explained) __builtin_trap();
    return 0;
  }

  if (text.find('\0') != std::string_view::npos || text.starts_with(kByteOrderMark)) {
    __builtin_trap();
  }
  if (depth_of(*plain) > tavrel::base::kMaxJsonNesting) __builtin_trap();
  if (nlohmann::json(*ordered) != *plain) __builtin_trap();
  const auto lenient = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (lenient.is_discarded() || lenient != *plain) __builtin_trap();
  auto again = tavrel::base::parse_json_strict(tavrel::base::dump_compact(*plain));
  if (!again || *again != *plain) __builtin_trap();
  auto ordered_again =
      tavrel::base::parse_ordered_json_strict(tavrel::base::dump_compact(*ordered));
  if (!ordered_again || *ordered_again != *ordered) __builtin_trap();
  return 0;
}
