/*
 * Tests the filter expression language by parsing each source with Expression::parse and
 * evaluating it against a context built from one fixed sample event. Each outcome is rendered as a
 * single string and compared with a table row. The tables cover operator semantics and precedence,
 * every evaluation error kind, parse errors with byte offsets, and the nesting caps. Separate
 * tests cover the boolean result that compile, evaluate_bool and evaluate_text require, context
 * value conversion, and constant_condition with and without a parsed tree.
 */
#include <gtest/gtest.h>

#include <string>

#include "filter/evaluator.hpp"
#include "filter/expression.hpp"
#include "filter/filter_context.hpp"

namespace tavrel::filter {
namespace {

// The expectations below depend on these exact values. These include "str_len(content)" giving 13,
// the 64-character author and the channel text.
FilterContext sample_event() {
  FilterContext c;
  c.content = "Héllo wörld";  // two two-byte characters: 13 bytes
  c.author = std::string(64, 'a');
  c.channel_id = "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  c.timestamp = 1700000000;
  c.kind = 9;
  return c;
}

// One line per outcome: a value ("true", "42", "\"text\""), "error: <message>" or
// "parse error: <message>".
std::string outcome(std::string_view source, const EvalContext& ctx) {
  auto parsed = Expression::parse(source);
  if (!parsed) return "parse error: " + parsed.error().to_string();
  auto v = evaluate(*parsed, ctx);
  if (!v) return "error: " + v.error();
  // A string is wrapped in quotes without escaping, so a string result "42" renders as "\"42\""
  // and can never be mistaken for the integer 42.
  switch (v->type) {
    case Value::Type::kBool:
      return v->boolean ? "true" : "false";
    case Value::Type::kInt:
      return std::to_string(v->integer);
    case Value::Type::kString:
      return "\"" + std::string(v->string) + "\"";
  }
  // Reached only if the value's type is none of the three handled above.
  return "?";
}

struct Case {
  std::string source;
  // A value must match exactly; "error: x" and "parse error: x" must match the kind and
  // contain x.
  std::string expected;
};

bool matches(const std::string& got, const std::string& expected) {
  // Each error kind is matched by its prefix and then by substring. A row expecting "error: x"
  // never accepts a parse error, since "parse error: ..." does not start with "error: ".
  for (std::string_view kind : {"parse error: ", "error: "}) {
    if (expected.starts_with(kind)) {
      return got.starts_with(kind) && got.find(expected.substr(kind.size())) != std::string::npos;
    }
  }
  return got == expected;
}

void check_table(const std::vector<Case>& cases) {
  // The context is built once per table from the sample event. The source is cut to 200 bytes in
  // failure output because the nesting rows are up to 200,000 bytes long.
  const EvalContext ctx = build_eval_context(sample_event());
  for (const auto& c : cases) {
    std::string got = outcome(c.source, ctx);
    EXPECT_TRUE(matches(got, c.expected))
        << "source: " << c.source.substr(0, 200) << "\n got: " << got << "\n want: " << c.expected;
  }
}

TEST(FilterExpression, EvaluatesValuesOperatorsAndPrecedence) {
  // Integer division truncates toward zero: "-7 / 2" gives -3 and "-7 % 3" gives -1, so the
  // remainder takes the dividend's sign. The smallest integer is written as "-9223372036854775807
  // - 1" because 9223372036854775808 is out of range as a literal. String comparison is by bytes,
  // so "B" sorts before "a" and "é" after "z". The last five rows show that && and || skip their
  // right side only when the left decides the result.
  check_table({
      {"1 + 2 * 3 == 7", "true"},
      {"(1 + 2) * 3", "9"},
      {"10 - 4 - 3", "3"},
      {"7 / 2", "3"},
      {"-7 / 2", "-3"},
      {"-7 % 3", "-1"},
      {"--3", "3"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775807 - 1", "-9223372036854775808"},
      {"!true == false", "true"},
      {"1 < 2 == 2 > 1", "true"},
      {"true || false && false", "true"},
      {"(true || false) && false", "false"},
      {"3 <= 3 && 3 >= 3 && !(3 < 3) && !(3 > 3) && 3 != 4", "true"},
      {"\"abc\" < \"abd\"", "true"},
      {"\"B\" < \"a\"", "true"},
      {"\"\u00e9\" > \"z\"", "true"},  // byte order: 0xC3 sorts after 'z'
      {"\"\" < \"a\"", "true"},
      {"\"a\\\"b\\\\c\\n\\t\\r\"", "\"a\"b\\c\n\t\r\""},
      {"\"\\u{e9}\" == \"\u00e9\"", "true"},
      {"str_len(\"\\0\")", "1"},
      {"str_len(\"\\u{7f}\\u{80}\\u{9f}\")", "5"},  // escaped controls are fine
      {"str_len(\"\xc2\xa0\xc2\xbf\")", "4"},         // U+00A0 and U+00BF are not controls
      {"  \n\ttrue\r\n", "true"},
      {"007 == 7", "true"},
      // Variables.
      {"kind == 9 && timestamp == 1700000000", "true"},
      {"content", "\"Héllo wörld\""},
      {"author == \"" + std::string(64, 'a') + "\"", "true"},
      {"channel_id == \"0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b\"", "true"},
      // The string functions: bytes, case-sensitive.
      {"str_len(content)", "13"},
      {"str_len(\"日本\")", "6"},
      {"str_len(\"\\u{1F600}\")", "4"},
      {"str_len(\"\")", "0"},
      {"str_contains(content, \"wörld\")", "true"},
      {"str_contains(content, \"WÖRLD\")", "false"},
      {"str_contains(content, \"\")", "true"},
      {"str_starts_with(content, \"Hé\")", "true"},
      {"str_starts_with(content, \"hé\")", "false"},
      {"str_ends_with(content, \"rld\")", "true"},
      {"str_ends_with(content, \"RLD\")", "false"},
      {"str_ends_with(\"a\", \"ba\")", "false"},
      // Short-circuit: the right side is not evaluated when the left decides.
      {"false && 1 / 0 == 0", "false"},
      {"true || nope", "true"},
      {"false && nope(1)", "false"},
      {"true && 1 / 0 == 0", "error: division by zero"},
      {"false || nope", "error: unknown variable 'nope'"},
  });
}

TEST(FilterExpression, ReportsEveryEvaluationErrorKind) {
  // Overflow is reported per operator. 3037000500 squared is 9,223,372,037,000,250,000, just above
  // the largest value 9,223,372,036,854,775,807. The smallest value divided by, taken modulo, or
  // negated by -1 has no representable result either. Type errors name the operator and the
  // offending types.
  check_table({
      {"1 / 0", "error: division by zero"},
      {"5 % 0", "error: division by zero"},
      {"9223372036854775807 + 1", "error: integer overflow in +"},
      {"-9223372036854775807 - 2", "error: integer overflow in -"},
      {"3037000500 * 3037000500", "error: integer overflow in *"},
      {"(-9223372036854775807 - 1) / -1", "error: integer overflow in /"},
      {"(-9223372036854775807 - 1) % -1", "error: integer overflow in %"},
      {"-(-9223372036854775807 - 1)", "error: integer overflow in -"},
      {"nope", "error: unknown variable 'nope'"},
      {"nope(content)", "error: unknown function 'nope'"},
      {"Kind == 9", "error: unknown variable 'Kind'"},
      {"content(1)", "error: unknown function 'content'"},
      {"str_contains(content)", "error: str_contains expects 2 arguments, got 1"},
      {"str_contains(content, \"a\", \"b\")", "error: str_contains expects 2 arguments, got 3"},
      {"str_starts_with()", "error: str_starts_with expects 2 arguments, got 0"},
      {"str_len(content, content)", "error: str_len expects 1 argument, got 2"},
      {"str_len(5)", "error: str_len expects string arguments, got integer as argument 1"},
      {"str_ends_with(content, true)",
       "error: str_ends_with expects string arguments, got boolean as argument 2"},
      {"1 == \"1\"", "error: operator == expects two values of one type, got integer and string"},
      {"true != 1", "error: operator != expects two values of one type"},
      {"true < false", "error: operator < expects two integers or two strings"},
      {"\"a\" + \"b\"", "error: operator + expects integers, got string and string"},
      {"!5", "error: operator ! expects a boolean, got integer"},
      {"-\"x\"", "error: operator - expects an integer, got string"},
      {"1 && true", "error: operator && expects booleans, got integer"},
      {"false || 1", "error: operator || expects booleans, got integer"},
      {"str_len(nope)", "error: unknown variable 'nope'"},
  });
}

TEST(FilterExpression, RefusesBadSyntaxWithItsPosition) {
  // Offsets are byte positions in the source. In "kind = 9" the '=' is at 5. In "\"del\x7f\"" the
  // quote is at 0, so DEL is at 4. In the comparison with "c1\xc2\x9f" the quote sits at 11, so
  // the control's first byte is at 14. An unclosed parenthesis is reported at the opening '('
  // (offset 0), not at the end of input.
  check_table({
      {"", "parse error: expected an expression, found end of input at offset 0"},
      {"(1 + 2", "parse error: expected ')' to close the '(' at offset 0, found end of input"},
      {"1 +", "parse error: expected an expression, found end of input at offset 3"},
      {"1 2", "parse error: expected an operator, found integer 2 at offset 2"},
      {"(true))", "parse error: expected an operator, found ')' at offset 6"},
      {"kind = 9", "parse error: unexpected '=' (equality is written '==') at offset 5"},
      {"a & b", "parse error: logical and is written '&&'"},
      {"a | b", "parse error: logical or is written '||'"},
      {"\"open", "parse error: unterminated string literal at offset 0"},
      {"\"ends in backslash\\", "parse error: unterminated string literal"},
      {"\"\\q\"", "parse error: unknown escape \\q"},
      {"\"\\u00e9\"", "parse error: \\u escape must be \\u{...}"},
      {"\"\\u{}\"", "parse error: \\u escape must be \\u{...}"},
      {"\"\\u{1234567}\"", "parse error: \\u escape must be \\u{...}"},
      {"\"\\u{D800}\"", "parse error: not a Unicode scalar value"},
      {"\"\\u{110000}\"", "parse error: not a Unicode scalar value"},
      {"\"line\nbreak\"", "parse error: control character in string literal"},
      // DEL and the C1 controls (U+0080 to U+009F, two bytes each) are control characters too.
      {"\"del\x7f\"", "parse error: control character in string literal (use an escape such "
                      "as \\n) at offset 4"},
      {"\"c1\xc2\x80\"", "parse error: control character in string literal"},
      {"content == \"c1\xc2\x9f\"", "parse error: control character in string literal "
                                    "(use an escape such as \\n) at offset 14"},
      {"\"\xff\"", "parse error: string literal is not valid UTF-8"},
      {"9223372036854775808", "parse error: integer literal out of range"},
      {"12abc", "parse error: unexpected 'a' in integer literal"},
      {"f(1,)", "parse error: expected an expression, found ')'"},
      {"f(1 2)", "parse error: expected ',' or ')' in the arguments of 'f'"},
      {"kind @ 9", "parse error: unexpected '@' at offset 5"},
      {"kind == 9 \x01", "parse error: unexpected byte 0x01"},
      {"caf\u00e9", "parse error: unexpected byte 0xc3"},
  });
}

TEST(FilterExpression, DeepNestingIsRefusedCleanly) {
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // The str_len row uses nest - 1 groups around its argument; with the call's own parentheses it
  // is one of the "at the caps" rows.
  const std::size_t nest = kMaxNestingDepth;
  // The sum of "1" and kMaxExpressionDepth / 2 - 1 further "+ 1" terms evaluates to
  // kMaxExpressionDepth / 2. The refusals past the caps come from the parser whatever the input
  // size, so the 200,000-deep sources end as parse errors and never reach evaluation.
  check_table({
      // At the caps.
      {repeat("(", nest) + "true" + repeat(")", nest), "true"},
      {repeat("!", nest) + "true", "true"},
      {"str_len(" + repeat("(", nest - 1) + "\"ab\"" + repeat(")", nest), "2"},
      {"1" + repeat(" + 1", kMaxExpressionDepth / 2 - 1), std::to_string(kMaxExpressionDepth / 2)},
      {"true" + repeat(" || true", kMaxExpressionDepth - 1), "true"},
      // Past them: refused while parsing, whatever the size of the input.
      {repeat("(", nest + 1) + "true" + repeat(")", nest + 1), "parse error: nested too deeply"},
      {repeat("(", 200000), "parse error: nested too deeply"},
      {repeat("!", 200000) + "true", "parse error: nested too deeply"},
      {repeat("-", 200000) + "1", "parse error: nested too deeply"},
      {repeat("f(", 200000), "parse error: nested too deeply"},
      {"true" + repeat(" || true", kMaxExpressionDepth), "parse error: nested too deeply"},
      {"1" + repeat("+1", 100000), "parse error: nested too deeply"},
  });
}

TEST(FilterExpression, BooleanResultIsRequired) {
  const EvalContext ctx = build_eval_context(sample_event());
  struct BoolCase {
    const char* source;
    const char* error;  // nullptr: the expression is true
  };
  for (const auto& c : std::initializer_list<BoolCase>{
           {"str_contains(content, \"wör\")", nullptr},
           {"str_len(content)", "expected a boolean result, got integer"},
           {"content", "expected a boolean result, got string"},
           {"(1 +", "expected an expression, found end of input at offset 4"},
       }) {
    // Both routes are compared: compile followed by evaluate_bool, and evaluate_text on the raw
    // source. A non-boolean result must give the same error text from each.
    auto compiled = compile(c.source);
    auto via_text = evaluate_text(c.source, ctx);
    if (c.error == nullptr) {
      ASSERT_TRUE(compiled) << c.source;
      // value_or(false) turns an evaluation error into a failed expectation rather than an
      // exception from a bad access.
      EXPECT_EQ(evaluate_bool(**compiled, ctx).value_or(false), true) << c.source;
      EXPECT_EQ(via_text.value_or(false), true) << c.source;
      continue;
    }
    ASSERT_FALSE(via_text) << c.source;
    EXPECT_EQ(via_text.error(), c.error) << c.source;
    // "(1 +" does not compile, so only evaluate_text reports it. Its offset 4 is the end of the
    // four-byte source.
    if (compiled) {
      auto r = evaluate_bool(**compiled, ctx);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(FilterExpression, ContextValuesAndLargeTimestamps) {
  FilterContext c = sample_event();
  c.timestamp = UINT64_MAX;
  c.kind = 65535;
  const EvalContext ctx = build_eval_context(c);
  // A timestamp of UINT64_MAX compares equal to 9223372036854775807, so values past the signed
  // 64-bit range reach expressions clamped to its maximum.
  EXPECT_EQ(outcome("timestamp == 9223372036854775807 && kind == 65535", ctx), "true");
  // Setting a name again replaces it.
  EvalContext replaced = ctx;
  replaced.set_string("content", "other");
  EXPECT_EQ(outcome("content", replaced), "\"other\"");
  EXPECT_EQ(outcome("content", ctx), "\"Héllo wörld\"");
}

TEST(FilterExpression, ConstantCondition) {
  struct ConstCase {
    std::string source;
    std::optional<bool> compiled;   // from the parsed tree
    std::optional<bool> text_only;  // from the text alone
  };
  // Wraps inner in n opening and n closing parentheses.
  auto groups = [](std::size_t n, std::string_view inner) {
    return std::string(n, '(') + std::string(inner) + std::string(n, ')');
  };
  const std::vector<ConstCase> cases = {
      {"true", true, true},
      {"false", false, false},
      {" \u00a0true\u3000\n", true, true},  // Unicode white space around
      {groups(8, "true"), true, std::nullopt},
      {groups(9, "false"), std::nullopt, std::nullopt},
      {"TRUE", std::nullopt, std::nullopt},
      {"!true", std::nullopt, std::nullopt},
      {"true && true", std::nullopt, std::nullopt},
      {"1", std::nullopt, std::nullopt},
      {"\"true\"", std::nullopt, std::nullopt},
      {"x", std::nullopt, std::nullopt},
  };
  // With nullptr only the text is examined, giving text_only. With the compiled tree the answer is
  // compiled. Eight groups around true are constant only from the tree, and nine groups around
  // false are constant by neither route.
  for (const auto& c : cases) {
    EXPECT_EQ(constant_condition(c.source, nullptr), c.text_only) << c.source;
    auto compiled = compile(c.source);
    // Only the row with Unicode white space is expected to fail compiling. The check on the
    // no-break space makes any other parse failure fail the test.
    if (!compiled) {
      // Text the parser refuses (the Unicode white space) is only checked as text.
      EXPECT_NE(c.source.find("\u00a0"), std::string::npos) << c.source;
      continue;
    }
    EXPECT_EQ(constant_condition(c.source, compiled->get()), c.compiled) << c.source;
  }
}

}  // namespace
}  // namespace tavrel::filter
