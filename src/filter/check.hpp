// The name check of a parsed filter expression: every variable it reads and every function it
// calls must be one the evaluation context will offer, and every call must pass the function's
// number of arguments. Made once, when the rules load, so that a misspelt name or a call with
// too few arguments stops start-up instead of failing every evaluation.
//
// Only names and argument counts are checked; types are not (a string passed where an integer
// is expected stays an evaluation error). Pure; never throws on input.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/expected.hpp"
#include "filter/expression.hpp"

namespace tavrel::filter {

struct FunctionSignature {
  std::string_view name;
  std::size_t arity = 0;
};

// The names an evaluation context offers.
struct Vocabulary {
  std::span<const std::string_view> variables;
  std::span<const FunctionSignature> functions;
};

// The first problem in source order, with the byte offset of the name: "unknown variable
// '<name>'", "unknown function '<name>'" or "<name> expects <n> argument(s), got <m>" (the
// texts evaluation gives for the same faults).
expected<void, ParseError> check_names(const Expression& expression, const Vocabulary& vocabulary);

}  // namespace tavrel::filter
