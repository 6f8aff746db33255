// Fitting one observer record into a relay observer frame. Frames are sealed with NIP-44, whose
// plaintext stays below 65,536 bytes, so a record whose JSON is larger has the middle cut out of
// its longest strings (their first and last 3000 bytes stay, with a marker saying how much was
// cut) and, when that is not enough, its payload replaced by a small record saying it was too
// large. Pure functions on one record; UTF-8 characters are never split.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "observer.hpp"

namespace tavrel {

// A record fits a frame when its JSON is shorter than this.
inline constexpr std::size_t kObserverFrameLimitBytes = 65536;
// Bytes kept at the head and at the tail of a shortened text.
inline constexpr std::size_t kObserverKeptBytes = 3000;

// Length of the record's compact JSON (the bus's JSON form); 0 when it cannot be written.
std::size_t serialized_len(const observer::ObserverEvent& event);

// The text with its middle replaced by "…[elided N bytes]…" (unchanged when nothing is cut).
std::string shortened_text(std::string_view text);
// Whether cutting the middle makes the text shorter.
bool leaf_shrinks(std::string_view text);
// The greatest length of a string anywhere in the value that shrinks; none when there is none.
std::optional<std::size_t> max_shrinkable_len(const nlohmann::json& value);
// The first string (depth first, object members in key order) of exactly `length` bytes that
// shrinks; nullptr when there is none.
nlohmann::json* find_leaf_with_len(nlohmann::json& value, std::size_t length);

// Makes the record fit, shortening its longest strings first; when they cannot be shortened
// enough, the payload becomes {"elided": "<kind> payload too large", "originalBytes": <n>}.
void fit_observer_event_to_budget(observer::ObserverEvent& event);

}  // namespace tavrel
