/*
 * Tests TaskReasoningPolicy::parse, which reads a JSON object mapping task types to reasoning
 * effort names, and the wire names of ReasoningTaskType. Each refusal is one of four fixed
 * sentences. The table order pins which check runs first: size, then object shape, then strict
 * reading with known members, then the name rules.
 */
#include "core/agent_reasoning.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavrel::core::agent_reasoning {
namespace {

// The sentences are compared whole, so any change to the wording in parse must be matched here.
constexpr std::string_view kTooLarge = "Task reasoning settings exceed the supported size.";
constexpr std::string_view kNotObject = "Task reasoning settings must be a JSON object.";
constexpr std::string_view kUnreadable =
    "Task reasoning settings must be a JSON object with supported task types and effort names.";
constexpr std::string_view kBadName =
    "Task reasoning effort names must contain 1\u2013128 letters, numbers, underscores or "
    "hyphens.";

// A valid object padded with white space inside the braces to exactly `size` bytes.
std::string padded_object(std::size_t size) {
  // The body is 15 bytes, so padding to 2048 adds 2031 spaces after it. size must be at least 17.
  const std::string body = R"("coding":"high")";
  return "{" + body + std::string(size - body.size() - 2, ' ') + "}";
}

// A null member is left unset, like an absent one. Names may mix letters, digits, '_' and '-' up
// to 128 characters, and 2048 bytes including padding is still within the size limit.
TEST(TaskReasoningPolicyParse, AcceptsValidSettings) {
  struct Case {
    std::string text;
    TaskReasoningPolicy expected;
  } cases[] = {
      {"{}", {}},
      {" \n{ \t }\r\n ", {}},
      {R"({"coding":"high","chat":null})", {.coding = "high"}},
      {R"({"plan":"x-high_2","review":"low","research":"R2","debugging":"medium"})",
       {.plan = "x-high_2", .debugging = "medium", .review = "low", .research = "R2"}},
      {R"({"chat":")" + std::string(128, 'a') + R"("})", {.chat = std::string(128, 'a')}},
      {padded_object(2048), {.coding = "high"}},
  };
  for (const auto& c : cases) {
    auto policy = TaskReasoningPolicy::parse(c.text);
    ASSERT_TRUE(policy) << c.text << " -> " << policy.error();
    EXPECT_EQ(*policy, c.expected) << c.text;
  }
}

// 2049 spaces fail on size, not shape, so size is measured on the raw text before any trimming.
// Member names are case-sensitive and must be known task types. Effort names must be 1 to 128
// ASCII letters, digits, '_' or '-', so a leading space or a non-ASCII letter fails.
TEST(TaskReasoningPolicyParse, RefusesWithTheSentenceOfTheFirstFailingCheck) {
  struct Case {
    std::string text;
    std::string_view error;
  } cases[] = {
      {padded_object(2049), kTooLarge},
      {std::string(2049, ' '), kTooLarge},
      {"", kNotObject},
      {" \t\n ", kNotObject},
      {R"(["high"])", kNotObject},
      {R"("high")", kNotObject},
      {"7", kNotObject},
      {"\u2003[]", kNotObject},   // Unicode white space is skipped before the shape check
      {"\u00a0{}", kUnreadable},  // ... but the JSON reader itself refuses it
      {R"({"coding":"high","coding":"low"})", kUnreadable},
      {R"({"planning":"high"})", kUnreadable},
      {R"({"Plan":"high"})", kUnreadable},
      {R"({"plan":7})", kUnreadable},
      {R"({"plan":true})", kUnreadable},
      {R"({"plan":"high"} extra)", kUnreadable},
      {R"({"plan":"high")", kUnreadable},
      {R"({"plan":"", "planning":"x"})", kUnreadable},  // reading fails before names are checked
      {R"({"plan":""})", kBadName},
      {R"({"plan":" high"})", kBadName},
      {R"({"plan":"h\u00f6ch"})", kBadName},
      {"{\"plan\":\"caf\u00e9\"}", kBadName},
      {R"({"chat":"high","plan":"a b"})", kBadName},
      {R"({"chat":")" + std::string(129, 'a') + R"("})", kBadName},
  };
  for (const auto& c : cases) {
    auto policy = TaskReasoningPolicy::parse(c.text);
    ASSERT_FALSE(policy) << c.text;
    EXPECT_EQ(policy.error(), c.error) << c.text;
  }
}

TEST(ReasoningTaskType, WireNames) {
  struct Case {
    ReasoningTaskType type;
    std::string_view name;
  } cases[] = {
      {ReasoningTaskType::Plan, "plan"},           {ReasoningTaskType::Coding, "coding"},
      {ReasoningTaskType::Debugging, "debugging"}, {ReasoningTaskType::Review, "review"},
      {ReasoningTaskType::Research, "research"},   {ReasoningTaskType::Chat, "chat"},
  };
  for (const auto& c : cases) {
    // Converting to nlohmann::json must give the lowercase wire name; for example, Plan becomes
    // "plan".
    EXPECT_EQ(nlohmann::json(c.type), nlohmann::json(std::string(c.name)));
  }
}

}  // namespace
}  // namespace tavrel::core::agent_reasoning
