/*
 * Shrinks an observer event whose serialized form reaches `kObserverFrameLimitBytes`. Each pass
 * finds the longest string anywhere in the payload that a cut would make shorter, and keeps its
 * head and tail around a marker giving the number of bytes cut. Passes repeat until the event
 * fits. If no string can shrink any further, the whole payload is replaced by a stub naming the
 * event kind and the payload's original compact size. Cuts fall on UTF-8 character boundaries.
 */
#include "harness/observer_mirror/fitting.hpp"

#include <algorithm>
#include <charconv>

#include "base/json.hpp"

namespace tavrel {
namespace {

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct Cut {
  std::size_t head_end;
  std::size_t tail_start;
};

// The head ends and the tail starts on character boundaries: a character straddling either
// point stays out of the head and whole in the tail.
Cut cut_points(std::string_view text) {
  // With K as `kObserverKeptBytes`: a 3K-byte text gets a head of [0, K) and a tail of its last K
  // bytes. At 2K bytes or less, the head end is not below the tail start, and nothing is cut.
  const std::size_t n = text.size();
  std::size_t h = std::min(n, kObserverKeptBytes);
  while (h > 0 && h < n && is_continuation(text[h])) --h;
  // The head end moves back and the tail start moves forward past continuation bytes, so the cut
  // part grows rather than splitting a character.
  std::size_t t = n <= kObserverKeptBytes ? 0 : n - kObserverKeptBytes;
  while (t < n && is_continuation(text[t])) ++t;
  return Cut{h, t};
}

// 24 bytes hold any 64-bit count, which has at most 20 digits.
std::string marker(std::size_t cut) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, cut).ptr;
  std::string m = "\u2026[elided ";
  m.append(digits, end);
  m += " bytes]\u2026";
  return m;
}

}  // namespace

// A serialization exception yields 0, which the budget check reads as fitting, so such an event is
// left unchanged.
std::size_t serialized_len(const observer::ObserverEvent& event) {
  try {
    return observer::to_json_text(event).size();
  } catch (const std::exception&) {
    return 0;
  }
}

// A string counts as shrinkable only when head, marker and tail together are strictly shorter than
// the original.
bool leaf_shrinks(std::string_view text) {
  const Cut c = cut_points(text);
  if (c.head_end >= c.tail_start) return false;
  return c.head_end + marker(c.tail_start - c.head_end).size() + (text.size() - c.tail_start) <
         text.size();
}

std::string shortened_text(std::string_view text) {
  const Cut c = cut_points(text);
  if (c.head_end >= c.tail_start) return std::string(text);
  std::string out(text.substr(0, c.head_end));
  out += marker(c.tail_start - c.head_end);
  out += text.substr(c.tail_start);
  return out;
}

// Only values are visited, not object keys; the largest shrinkable length wins, ties keep the
// first found.
std::optional<std::size_t> max_shrinkable_len(const nlohmann::json& value) {
  std::optional<std::size_t> best;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (leaf_shrinks(s)) best = s.size();
  } else if (value.is_structured()) {
    for (const auto& child : value)
      if (auto len = max_shrinkable_len(child); len && (!best || *len > *best)) best = len;
  }
  return best;
}

// Walks the tree in the same order as `max_shrinkable_len`, returning the first shrinkable string
// of the given length.
nlohmann::json* find_leaf_with_len(nlohmann::json& value, std::size_t length) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return s.size() == length && leaf_shrinks(s) ? &value : nullptr;
  }
  if (value.is_structured())
    for (auto& child : value)
      if (auto* found = find_leaf_with_len(child, length)) return found;
  return nullptr;
}

void fit_observer_event_to_budget(observer::ObserverEvent& event) {
  // The comparison is strict, so an event exactly at the limit is also shrunk.
  if (serialized_len(event) < kObserverFrameLimitBytes) return;
  // Measured before any shortening, so the stub reports the payload's original compact size.
  const std::size_t unfitted = base::dump_compact(event.payload).size();
  // Each pass shortens the longest string that still shrinks; a shortened string (about 6,000
  // bytes) never shrinks again, so every string is shortened at most once.
  while (auto len = max_shrinkable_len(event.payload)) {
    nlohmann::json* leaf = find_leaf_with_len(event.payload, *len);
    if (!leaf) break;
    *leaf = shortened_text(leaf->get_ref<const std::string&>());
    if (serialized_len(event) < kObserverFrameLimitBytes) return;
  }
  // Reached when no string shrinks any further but the event is still too large.
  event.payload = nlohmann::json{{"elided", event.kind + " payload too large"},
                                 {"originalBytes", unfitted}};
}

}  // namespace tavrel
