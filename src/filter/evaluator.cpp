/*
 * Evaluates a parsed expression tree against a context of named variables and functions.
 * EvalContext stores both in small vectors searched linearly by name, and a later set of the same
 * name replaces the earlier entry. Evaluation walks the tree from the root. It stops at the first
 * error and returns that error's text, type-checks every operator, short-circuits && and ||, and
 * reports integer overflow instead of wrapping. evaluate_bool and evaluate_text add the boolean
 * result check and parsing on top.
 */
#include "filter/evaluator.hpp"

#include <array>
#include <limits>

namespace tavrel::filter {

std::string_view type_name(Value::Type type) {
  switch (type) {
    case Value::Type::kBool:
      return "boolean";
    case Value::Type::kInt:
      return "integer";
    case Value::Type::kString:
      return "string";
  }
  return "?";
}

// Returns the existing entry with this name or appends a new one, so each name occurs at most
// once.
EvalContext::Variable& EvalContext::slot(std::string_view name) {
  for (auto& v : variables_) {
    if (v.name == name) return v;
  }
  auto& added = variables_.emplace_back();
  added.name = std::string(name);
  return added;
}

void EvalContext::set_int(std::string_view name, std::int64_t value) {
  auto& v = slot(name);
  v.type = Value::Type::kInt;
  v.integer = value;
}

void EvalContext::set_string(std::string_view name, std::string value) {
  auto& v = slot(name);
  v.type = Value::Type::kString;
  v.string = std::move(value);
}

// Replaces the function of an existing name rather than adding a second entry.
void EvalContext::set_function(std::string_view name, Function function) {
  for (auto& [n, f] : functions_) {
    if (n == name) {
      f = function;
      return;
    }
  }
  functions_.emplace_back(std::string(name), function);
}

std::optional<Value> EvalContext::variable(std::string_view name) const {
  for (const auto& v : variables_) {
    if (v.name != name) continue;
    switch (v.type) {
      case Value::Type::kBool:
        return Value::of_bool(v.boolean);
      case Value::Type::kInt:
        return Value::of_int(v.integer);
      case Value::Type::kString:
        return Value::of_string(v.string);
    }
  }
  return std::nullopt;
}

// A null result means the name is absent; call() turns that into an "unknown function" error.
Function EvalContext::function(std::string_view name) const {
  for (const auto& [n, f] : functions_) {
    if (n == name) return f;
  }
  return nullptr;
}

namespace {

using Result = expected<Value, std::string>;

// Calls with up to this many arguments keep them on the stack.
constexpr std::size_t kInlineArguments = 4;

// Holds references only, so it must not outlive the expression or the context it was built from.
class Evaluation {
 public:
  Evaluation(const Expression& expr, const EvalContext& ctx) : expr_(expr), ctx_(ctx) {}

  // Recursion is bounded by the tree's depth, which the parser caps.
  Result eval(std::uint32_t index) {
    const Node& n = expr_.node(index);
    switch (n.kind) {
      case NodeKind::kBool:
        return Value::of_bool(n.bool_value);
      case NodeKind::kInt:
        return Value::of_int(n.int_value);
      case NodeKind::kString:
        return Value::of_string(n.text);
      case NodeKind::kVariable: {
        auto v = ctx_.variable(n.text);
        if (!v) return unexpected("unknown variable '" + n.text + "'");
        return *v;
      }
      case NodeKind::kGroup:
        // A group has one child and evaluates to exactly that child's value.
        return eval(n.children[0]);
      case NodeKind::kCall:
        return call(n);
      case NodeKind::kUnary:
        return unary(n);
      case NodeKind::kBinary:
        return binary(n);
    }
    // Reached only for a node kind outside the listed ones.
    return unexpected(std::string("malformed expression tree"));
  }

 private:
  Result call(const Node& n) {
    Function fn = ctx_.function(n.text);
    if (fn == nullptr) return unexpected("unknown function '" + n.text + "'");
    std::array<Value, kInlineArguments> inline_args;
    std::vector<Value> heap_args;
    std::span<Value> args;
    // Example: a call with 3 arguments uses 3 cells of the stack array; one with 6 fills a vector
    // of 6.
    if (n.children.size() <= kInlineArguments) {
      args = std::span<Value>(inline_args.data(), n.children.size());
    } else {
      heap_args.resize(n.children.size());
      args = heap_args;
    }
    // Arguments are evaluated left to right, and the first failing one ends the call before the
    // function runs.
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      auto v = eval(n.children[i]);
      if (!v) return v;
      args[i] = *v;
    }
    return fn(args);
  }

  Result unary(const Node& n) {
    auto v = eval(n.children[0]);
    if (!v) return v;
    if (n.op == Op::kNot) {
      if (v->type != Value::Type::kBool) {
        return unexpected("operator ! expects a boolean, got " + std::string(type_name(v->type)));
      }
      return Value::of_bool(!v->boolean);
    }
    // Every unary operator other than ! is treated as negation.
    if (v->type != Value::Type::kInt) {
      return unexpected("operator - expects an integer, got " + std::string(type_name(v->type)));
    }
    // The lowest int64 value has no positive counterpart, so negating it is reported as overflow.
    if (v->integer == std::numeric_limits<std::int64_t>::min()) {
      return unexpected(std::string("integer overflow in -"));
    }
    return Value::of_int(-v->integer);
  }

  static std::string operand_error(Op op, std::string_view wanted, const Value& a, const Value& b) {
    return "operator " + std::string(op_text(op)) + " expects " + std::string(wanted) + ", got " +
           std::string(type_name(a.type)) + " and " + std::string(type_name(b.type));
  }

  Result logical(const Node& n) {
    auto lhs = eval(n.children[0]);
    if (!lhs) return lhs;
    auto wrong = [&](const Value& v) {
      return unexpected("operator " + std::string(op_text(n.op)) + " expects booleans, got " +
                        std::string(type_name(v.type)));
    };
    if (lhs->type != Value::Type::kBool) return wrong(*lhs);
    // For ||, a true left side decides the result; for &&, a false one does. Example: false && x
    // returns false without evaluating x, even when x is an unknown variable.
    bool decided = n.op == Op::kOr ? lhs->boolean : !lhs->boolean;
    if (decided) return *lhs;
    auto rhs = eval(n.children[1]);
    if (!rhs) return rhs;
    // The right side is type-checked only when it is evaluated.
    if (rhs->type != Value::Type::kBool) return wrong(*rhs);
    return *rhs;
  }

  Result binary(const Node& n) {
    if (n.op == Op::kOr || n.op == Op::kAnd) return logical(n);
    auto lhs = eval(n.children[0]);
    if (!lhs) return lhs;
    auto rhs = eval(n.children[1]);
    if (!rhs) return rhs;
    const Value& a = *lhs;
    const Value& b = *rhs;
    switch (n.op) {
      case Op::kEq:
      case Op::kNe:
        // Example: 1 == "1" is an error rather than false.
        if (a.type != b.type)
          return unexpected(operand_error(n.op, "two values of one type", a, b));
        // The comparison of the two values is flipped for !=, so 2 != 3 gives false == false,
        // which is true.
        return Value::of_bool((a == b) == (n.op == Op::kEq));
      case Op::kLt:
      case Op::kLe:
      case Op::kGt:
      case Op::kGe: {
        int order = 0;
        if (a.type == Value::Type::kInt && b.type == Value::Type::kInt) {
          // Both operand kinds are reduced to -1, 0 or 1, so a single switch serves all four
          // operators.
          order = a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
        } else if (a.type == Value::Type::kString && b.type == Value::Type::kString) {
          int c = a.string.compare(b.string);  // unsigned byte order
          order = c < 0 ? -1 : (c > 0 ? 1 : 0);
        } else {
          return unexpected(operand_error(n.op, "two integers or two strings", a, b));
        }
        switch (n.op) {
          case Op::kLt:
            return Value::of_bool(order < 0);
          case Op::kLe:
            return Value::of_bool(order <= 0);
          case Op::kGt:
            return Value::of_bool(order > 0);
          default:
            return Value::of_bool(order >= 0);
        }
      }
      default:
        // Every other operator goes to arithmetic, which rejects the ones it does not know.
        return arithmetic(n.op, a, b);
    }
  }

  static Result arithmetic(Op op, const Value& a, const Value& b) {
    if (a.type != Value::Type::kInt || b.type != Value::Type::kInt) {
      return unexpected(operand_error(op, "integers", a, b));
    }
    std::int64_t x = a.integer;
    std::int64_t y = b.integer;
    std::int64_t out = 0;
    bool overflow = false;
    switch (op) {
      case Op::kAdd:
        // The builtins report overflow as true rather than wrapping silently.
        overflow = __builtin_add_overflow(x, y, &out);
        break;
      case Op::kSub:
        overflow = __builtin_sub_overflow(x, y, &out);
        break;
      case Op::kMul:
        overflow = __builtin_mul_overflow(x, y, &out);
        break;
      case Op::kDiv:
      case Op::kRem:
        // Division and remainder both reject a zero divisor.
        if (y == 0) return unexpected(std::string("division by zero"));
        // The one quotient that does not fit; its remainder is undefined in C++ as well.
        if (x == std::numeric_limits<std::int64_t>::min() && y == -1) {
          overflow = true;
          break;
        }
        // Truncates toward zero: -7 / 2 is -3 and -7 % 2 is -1.
        out = op == Op::kDiv ? x / y : x % y;
        break;
      default:
        return unexpected(std::string("malformed expression tree"));
    }
    if (overflow) return unexpected("integer overflow in " + std::string(op_text(op)));
    return Value::of_int(out);
  }

  const Expression& expr_;
  const EvalContext& ctx_;
};

}  // namespace

expected<Value, std::string> evaluate(const Expression& expression, const EvalContext& context) {
  // Starts at the root node; the whole tree is evaluated on this call's stack.
  return Evaluation(expression, context).eval(expression.root());
}

expected<bool, std::string> evaluate_bool(const Expression& expression,
                                          const EvalContext& context) {
  auto v = evaluate(expression, context);
  if (!v) return unexpected(std::move(v).error());
  // Any non-boolean result fails, for example "expected a boolean result, got integer".
  if (v->type != Value::Type::kBool) {
    return unexpected("expected a boolean result, got " + std::string(type_name(v->type)));
  }
  return v->boolean;
}

expected<bool, std::string> evaluate_text(std::string_view source, const EvalContext& context) {
  // Parses on every call; a parse error is returned as its text before anything is evaluated.
  auto parsed = Expression::parse(source);
  if (!parsed) return unexpected(parsed.error().to_string());
  return evaluate_bool(*parsed, context);
}

}  // namespace tavrel::filter
