// The rule filter language: parsing a filter expression once into an immutable tree, and the
// constant check made on that tree.
//
// The language is small and C-like. Values are booleans, signed 64-bit integers and byte
// strings. Operators, loosest binding first:
//   ||                    logical or, short-circuit
//   &&                    logical and, short-circuit
//   == !=                 equality (both sides of the same type)
//   < <= > >=             ordering (two integers, or two strings compared byte by byte)
//   + -                   integer addition and subtraction
//   * / %                 integer multiplication, division and remainder (truncating)
//   ! -                   prefix: logical not, integer negation
// Binary operators associate to the left. Operands are literals (`true`, `false`, decimal
// integers, double-quoted strings with the escapes \" \\ \n \r \t \0 and \u{hex}), names of
// variables, calls `name(arg, ...)` and parenthesised expressions.
//
// Parsing only checks syntax; `check_names` (check.hpp) checks names and argument counts against
// the names a context offers, and evaluation looks them up again (evaluator.hpp).
// Nesting is capped (`kMaxNestingDepth`, `kMaxExpressionDepth`) so that no input can exhaust the
// stack, neither while parsing nor while evaluating. The tree is immutable once built and may be
// shared between threads. Nothing here throws on bad input; failures are values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace tavrel::filter {

// How deeply parentheses, calls and prefix operators may nest inside each other (this bounds the
// parser's recursion).
inline constexpr std::size_t kMaxNestingDepth = 256;
// Deepest tree allowed (this bounds the evaluator's recursion): every node counts one level, so a
// chain of binary operators counts one level per operator.
inline constexpr std::size_t kMaxExpressionDepth = 1024;

// How many grouping levels around a boolean literal still make it a constant condition.
inline constexpr std::size_t kMaxConstantGroupingDepth = 8;

enum class NodeKind : std::uint8_t {
  kBool,      // bool_value
  kInt,       // int_value
  kString,    // text (the decoded bytes)
  kVariable,  // text (the name)
  kCall,      // text (the function name), children (the arguments)
  kGroup,     // children[0]: a parenthesised expression
  kUnary,     // op, children[0]
  kBinary,    // op, children[0] (left), children[1] (right)
};

enum class Op : std::uint8_t {
  kNone,
  kNot,
  kNeg,
  kOr,
  kAnd,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kRem,
};

// The source text of an operator ("&&", "!", ...).
std::string_view op_text(Op op);

// One node of a tree. Children are indices into the tree's node list.
struct Node {
  NodeKind kind = NodeKind::kBool;
  Op op = Op::kNone;
  bool bool_value = false;
  std::int64_t int_value = 0;
  std::string text;
  std::vector<std::uint32_t> children;
  // 0-based byte offset in the source: of the literal or name, of the '(' of a group, of the
  // operator of a unary or binary node.
  std::size_t offset = 0;
};

// A parse failure: what was wrong and the 0-based byte offset where it was found.
struct ParseError {
  std::string message;
  std::size_t offset = 0;

  // "<message> at offset <offset>"
  std::string to_string() const;
};

// A parsed expression. Nodes live in one flat list (so that releasing a tree never recurses);
// the root is the last node.
class Expression {
 public:
  static expected<Expression, ParseError> parse(std::string_view source);

  const Node& node(std::uint32_t index) const { return nodes_[index]; }
  std::uint32_t root() const { return static_cast<std::uint32_t>(nodes_.size() - 1); }
  std::size_t node_count() const { return nodes_.size(); }

 private:
  friend class Parser;
  Expression() = default;  // only the parser builds trees, never empty ones
  std::vector<Node> nodes_;
};

// Parses `source` into a shared, immutable tree.
expected<std::shared_ptr<const Expression>, ParseError> compile(std::string_view source);

// Whether an expression is a constant condition, and its value when it is.
// With a compiled tree: constant only when the root, after at most `kMaxConstantGroupingDepth`
// grouping levels, is a boolean literal. Without one: the text with Unicode white space trimmed
// must be exactly "true" or "false".
std::optional<bool> constant_condition(std::string_view text, const Expression* compiled);

}  // namespace tavrel::filter
