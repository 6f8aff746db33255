/*
 * Checks a parsed expression's variable and function names, and each call's argument count,
 * against a vocabulary. It makes one pass over the flat node list and reports the problem with the
 * smallest byte offset as a ParseError, or success when there is none.
 */
#include "filter/check.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace tavrel::filter {
namespace {

std::string arity_message(std::string_view function, std::size_t arity, std::size_t given) {
  // Example: ("f", 1, 2) gives "f expects 1 argument, got 2"; any arity other than 1 uses the
  // plural.
  return std::string(function) + " expects " + std::to_string(arity) +
         (arity == 1 ? " argument" : " arguments") + ", got " + std::to_string(given);
}

}  // namespace

expected<void, ParseError> check_names(const Expression& expression, const Vocabulary& vocabulary) {
  std::optional<ParseError> first;
  auto report = [&](std::string message, std::size_t offset) {
    // A later problem replaces the kept one only if its offset is strictly smaller, so at equal
    // offsets the first one found stays.
    if (!first || offset < first->offset) first = ParseError{std::move(message), offset};
  };
  // Nodes sit in one flat list, so the check needs no recursion.
  for (std::size_t i = 0; i < expression.node_count(); ++i) {
    const Node& node = expression.node(static_cast<std::uint32_t>(i));
    if (node.kind == NodeKind::kVariable) {
      const auto& vars = vocabulary.variables;
      if (std::find(vars.begin(), vars.end(), node.text) == vars.end()) {
        report("unknown variable '" + node.text + "'", node.offset);
      }
    } else if (node.kind == NodeKind::kCall) {
      const auto& fns = vocabulary.functions;
      auto fn = std::find_if(fns.begin(), fns.end(),
                             [&](const FunctionSignature& f) { return f.name == node.text; });
      if (fn == fns.end()) {
        report("unknown function '" + node.text + "'", node.offset);
      } else if (fn->arity != node.children.size()) {
        report(arity_message(fn->name, fn->arity, node.children.size()), node.offset);
      }
    }
  }
  if (first) return unexpected(std::move(*first));
  return {};
}

}  // namespace tavrel::filter
