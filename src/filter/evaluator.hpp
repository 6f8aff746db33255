// Evaluation of a parsed filter expression (expression.hpp) against a context of named variables
// and functions.
//
// Evaluation is a pure function of the tree and the context: it allocates nothing that outlives
// the call, never blocks and never throws on bad input. Every failure is a value carrying a
// message: an unknown variable or function, an operand or argument of the wrong type, a wrong
// number of arguments, integer overflow, division by zero, and (for `evaluate_bool`) a result
// that is not a boolean. `&&` and `||` evaluate their right side only when the left side does not
// decide, so an error there goes unnoticed when it is not reached.
//
// A context is built by one thread and then only read; it may be shared by concurrent
// evaluations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "filter/expression.hpp"

namespace tavrel::filter {

// A value seen during evaluation. Strings are views into the tree (literals) or into the context
// (variables); no operation of the language builds a new string.
struct Value {
  enum class Type : std::uint8_t { kBool, kInt, kString };

  Type type = Type::kBool;
  bool boolean = false;
  std::int64_t integer = 0;
  std::string_view string;

  static Value of_bool(bool b) { return Value{Type::kBool, b, 0, {}}; }
  static Value of_int(std::int64_t i) { return Value{Type::kInt, false, i, {}}; }
  static Value of_string(std::string_view s) { return Value{Type::kString, false, 0, s}; }

  friend bool operator==(const Value& a, const Value& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
      case Type::kBool:
        return a.boolean == b.boolean;
      case Type::kInt:
        return a.integer == b.integer;
      case Type::kString:
        return a.string == b.string;
    }
    return false;
  }
};

// "boolean", "integer", "string"
std::string_view type_name(Value::Type type);

// A function callable from expressions: gets its evaluated arguments in order and returns a
// value or an error message. Returned strings must outlive the evaluation (views into the
// arguments are fine).
using Function = expected<Value, std::string> (*)(std::span<const Value> args);

class EvalContext {
 public:
  // Setting a name again replaces its value.
  void set_int(std::string_view name, std::int64_t value);
  void set_string(std::string_view name, std::string value);
  void set_function(std::string_view name, Function function);

  // The value of a variable (a string value views into this context), or nothing.
  std::optional<Value> variable(std::string_view name) const;
  Function function(std::string_view name) const;

 private:
  struct Variable {
    std::string name;
    Value::Type type = Value::Type::kBool;
    bool boolean = false;
    std::int64_t integer = 0;
    std::string string;
  };
  Variable& slot(std::string_view name);

  std::vector<Variable> variables_;
  std::vector<std::pair<std::string, Function>> functions_;
};

// The value of the expression. Strings in the result view into `expression` or `context`.
expected<Value, std::string> evaluate(const Expression& expression, const EvalContext& context);

// The value of the expression, which must be a boolean.
expected<bool, std::string> evaluate_bool(const Expression& expression, const EvalContext& context);

// Parses and evaluates `source` as a boolean expression; a syntax error is reported with the
// parser's message.
expected<bool, std::string> evaluate_text(std::string_view source, const EvalContext& context);

}  // namespace tavrel::filter
