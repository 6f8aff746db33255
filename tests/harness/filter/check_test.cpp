#include "filter/check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/evaluator.hpp"
#include "filter/filter_context.hpp"

namespace tavrel::filter {
namespace {

// "ok" or the error with its offset.
std::string check(std::string_view source) {
  auto parsed = Expression::parse(source);
  if (!parsed) return "parse error: " + parsed.error().to_string();
  auto checked = check_names(*parsed, rule_vocabulary());
  return checked ? "ok" : checked.error().to_string();
}

TEST(FilterNameCheck, NamesAndArgumentCountsAreCheckedTypesAreNot) {
  struct Case {
    std::string source;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"str_contains(content, \"x\") && kind == 9 && str_len(author) == 64", "ok"},
      {"channel_id == \"c\" || timestamp > 0 || str_starts_with(content, \"a\") || "
       "str_ends_with(content, \"b\")",
       "ok"},
      // Types are left to evaluation.
      {"str_len(5) == kind", "ok"},
      {"content", "ok"},
      {"contnet == \"x\"", "unknown variable 'contnet' at offset 0"},
      {"kind == 9 && str_contain(content, \"x\")", "unknown function 'str_contain' at offset 13"},
      {"str_contains(content)", "str_contains expects 2 arguments, got 1 at offset 0"},
      {"str_len(content, content) > 1", "str_len expects 1 argument, got 2 at offset 0"},
      {"str_len() > 1", "str_len expects 1 argument, got 0 at offset 0"},
      // A branch that evaluation would never reach is checked too.
      {"true || missing", "unknown variable 'missing' at offset 8"},
      // Variables are not functions, and functions are not variables.
      {"content()", "unknown function 'content' at offset 0"},
      {"str_len == 1", "unknown variable 'str_len' at offset 0"},
      // The first fault in the source is the one reported.
      {"(a && f(b)) || g()", "unknown variable 'a' at offset 1"},
      {"str_len(x, y)", "str_len expects 1 argument, got 2 at offset 0"},
      {"KIND == 9", "unknown variable 'KIND' at offset 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.source), c.want) << c.source;
}

TEST(FilterNameCheck, TheVocabularyIsWhatTheContextOffers) {
  const EvalContext context = build_eval_context(FilterContext{});
  const Vocabulary& vocabulary = rule_vocabulary();
  EXPECT_EQ(vocabulary.variables.size(), 5u);
  for (auto name : vocabulary.variables) EXPECT_TRUE(context.variable(name)) << name;
  EXPECT_EQ(vocabulary.functions.size(), 4u);
  for (const auto& fn : vocabulary.functions) {
    ASSERT_NE(context.function(fn.name), nullptr) << fn.name;
    // The declared count is the one the function accepts.
    std::vector<Value> args(fn.arity, Value::of_string("s"));
    EXPECT_TRUE(context.function(fn.name)(args)) << fn.name;
    args.push_back(Value::of_string("s"));
    EXPECT_FALSE(context.function(fn.name)(args)) << fn.name;
  }
}

}  // namespace
}  // namespace tavrel::filter
