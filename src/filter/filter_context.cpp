/*
 * Registers the four string functions and the five event variables into an evaluation context, and
 * describes the same names to the load-time checker through `rule_vocabulary`. Each function first
 * validates its arguments with `check_strings`, then works on byte views, so a wrong call becomes
 * an error value rather than a wrong answer.
 */
#include "filter/filter_context.hpp"

#include <algorithm>
#include <limits>

namespace tavrel::filter {
namespace {

// Checks that a call got `count` string arguments.
expected<void, std::string> check_strings(std::string_view function, std::span<const Value> args,
                                          std::size_t count) {
  // The count is checked before any type, so `str_len("a", 1)` reports "str_len expects 1
  // argument, got 2" rather than a type error.
  if (args.size() != count) {
    return unexpected(std::string(function) + " expects " + std::to_string(count) +
                      (count == 1 ? " argument" : " arguments") + ", got " +
                      std::to_string(args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The first non-string argument decides the message, numbered from 1: `str_contains("a", 5)`
    // gives "str_contains expects string arguments, got integer as argument 2".
    if (args[i].type != Value::Type::kString) {
      return unexpected(std::string(function) + " expects string arguments, got " +
                        std::string(type_name(args[i].type)) + " as argument " +
                        std::to_string(i + 1));
    }
  }
  return {};
}

}  // namespace

expected<Value, std::string> str_contains(std::span<const Value> args) {
  if (auto ok = check_strings("str_contains", args, 2); !ok) return unexpected(ok.error());
  // An empty needle is found at position 0, so `str_contains(x, "")` is true for any string `x`,
  // including an empty one.
  return Value::of_bool(args[0].string.find(args[1].string) != std::string_view::npos);
}

expected<Value, std::string> str_starts_with(std::span<const Value> args) {
  if (auto ok = check_strings("str_starts_with", args, 2); !ok) return unexpected(ok.error());
  // As with `str_contains`, an empty prefix or suffix always gives true.
  return Value::of_bool(args[0].string.starts_with(args[1].string));
}

expected<Value, std::string> str_ends_with(std::span<const Value> args) {
  if (auto ok = check_strings("str_ends_with", args, 2); !ok) return unexpected(ok.error());
  return Value::of_bool(args[0].string.ends_with(args[1].string));
}

expected<Value, std::string> str_len(std::span<const Value> args) {
  if (auto ok = check_strings("str_len", args, 1); !ok) return unexpected(ok.error());
  // A string view's size fits: no text in memory is longer than the largest integer.
  return Value::of_int(static_cast<std::int64_t>(args[0].string.size()));
}

const Vocabulary& rule_vocabulary() {
  // These names and the arities below must agree with what `build_eval_context` registers and with
  // the counts each function passes to `check_strings`; otherwise load-time checks and evaluation
  // disagree.
  static constexpr std::string_view kVariables[] = {"content", "author", "kind", "channel_id",
                                                    "timestamp"};
  static constexpr FunctionSignature kFunctions[] = {
      {"str_contains", 2}, {"str_starts_with", 2}, {"str_ends_with", 2}, {"str_len", 1}};
  // A function-local static, built once on the first call with the language's guaranteed
  // thread-safe initialisation, and returned by reference for the life of the process.
  static const Vocabulary vocabulary{kVariables, kFunctions};
  return vocabulary;
}

EvalContext build_eval_context(const FilterContext& context) {
  EvalContext ctx;
  ctx.set_function("str_contains", &str_contains);
  ctx.set_function("str_starts_with", &str_starts_with);
  ctx.set_function("str_ends_with", &str_ends_with);
  ctx.set_function("str_len", &str_len);
  // The unsigned timestamp can exceed the language's largest integer; clamping keeps the cast from
  // wrapping to a negative value: 2^63 becomes 9223372036854775807.
  constexpr auto kMaxInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The strings are passed as copies, so the returned context does not depend on `context`
  // outliving it.
  ctx.set_string("content", context.content);
  ctx.set_string("author", context.author);
  ctx.set_int("kind", context.kind);
  ctx.set_string("channel_id", context.channel_id);
  ctx.set_int("timestamp", static_cast<std::int64_t>(std::min(context.timestamp, kMaxInt)));
  return ctx;
}

}  // namespace tavrel::filter
