// The values one incoming event offers to rule filter expressions, and the evaluation context
// built from them: the variables `content`, `author`, `kind`, `channel_id` and `timestamp`, and
// the string functions `str_contains(text, needle)`, `str_starts_with(text, prefix)`,
// `str_ends_with(text, suffix)` (booleans) and `str_len(text)` (the length in bytes).
//
// The string functions compare bytes, so they are exact and case-sensitive. A call with the wrong
// number of arguments or a non-string argument is an evaluation error. Pure functions of values.
#pragma once

#include <cstdint>
#include <string>

#include "base/uuid.hpp"
#include "filter/check.hpp"
#include "filter/evaluator.hpp"

namespace tavrel::nostr {
struct Event;
}

namespace tavrel::filter {

struct FilterContext {
  // The values of an event that arrived for a channel (defined with the rule matching).
  static FilterContext from_event(const nostr::Event& event, const base::Uuid& channel);

  std::string content;          // the event's content exactly as received
  std::string author;           // the author's public key, 64 lower-case hex digits
  std::string channel_id;       // the channel the event arrived for, hyphenated lower case
  std::uint64_t timestamp = 0;  // creation time, seconds since the Unix epoch
  std::uint16_t kind = 0;
};

// The names `build_eval_context` offers, for checking expressions when the rules load.
const Vocabulary& rule_vocabulary();

// The context with the four functions registered first, then the five variables. A timestamp
// beyond the largest integer of the language is given as that largest integer.
EvalContext build_eval_context(const FilterContext& context);

// The functions on their own, for contexts built elsewhere.
expected<Value, std::string> str_contains(std::span<const Value> args);
expected<Value, std::string> str_starts_with(std::span<const Value> args);
expected<Value, std::string> str_ends_with(std::span<const Value> args);
expected<Value, std::string> str_len(std::span<const Value> args);

}  // namespace tavrel::filter
