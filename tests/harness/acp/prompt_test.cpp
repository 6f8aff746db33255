/*
 * Tests reading the agent's stop reason from a session/prompt response and the JSON params built
 * for prompt and steer requests. Stop reasons are matched case-insensitively. An unknown string is
 * reported with its text quoted and escaped. A non-string value, an absent field or a non-object
 * result all give the same "missing stopReason" error. The params checks compare compact dumps, in
 * which keys come out sorted and text blocks keep their input order.
 */
#include "acp/prompt.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tavrel::acp {
namespace {

using nlohmann::json;

TEST(StopReason, ParsesCaseInsensitively) {
  // Each case expects either a parsed reason or the exact error text, never both; `reason` decides
  // which branch checks it.
  struct Case {
    json result;
    std::optional<StopReason> reason;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"stopReason", "end_turn"}}, StopReason::EndTurn, ""},
      {{{"stopReason", "End_Turn"}}, StopReason::EndTurn, ""},
      {{{"stopReason", "MAX_TOKENS"}}, StopReason::MaxTokens, ""},
      {{{"stopReason", "cancelled"}}, StopReason::Cancelled, ""},
      {{{"stopReason", "max_turn_requests"}}, StopReason::MaxTurnRequests, ""},
      {{{"stopReason", "refusal"}}, StopReason::Refusal, ""},
      {{{"stopReason", "paused"}}, std::nullopt, "Protocol error: unknown stopReason: \"paused\""},
      {{{"stopReason", ""}}, std::nullopt, "Protocol error: unknown stopReason: \"\""},
      {{{"stopReason", "a\"b"}}, std::nullopt, "Protocol error: unknown stopReason: \"a\\\"b\""},
      {{{"stopReason", 3}},
       std::nullopt,
       "Protocol error: session/prompt response missing stopReason"},
      {json::object(), std::nullopt, "Protocol error: session/prompt response missing stopReason"},
      {json(nullptr), std::nullopt, "Protocol error: session/prompt response missing stopReason"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_stop_reason(c.result);
    if (c.reason) {
      ASSERT_TRUE(parsed.has_value()) << c.result;
      EXPECT_EQ(*parsed, *c.reason);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.result;
      EXPECT_EQ(parsed.error().to_string(), c.error);
    }
  }
  // The name is the enum's own spelling, while the wire text is the lowercase protocol spelling
  // that parsing accepts.
  EXPECT_EQ(stop_reason_name(StopReason::MaxTurnRequests), "MaxTurnRequests");
  EXPECT_EQ(stop_reason_wire_text(StopReason::Refusal), "refusal");
}

TEST(PromptParams, ContentBlocksInOrder) {
  EXPECT_EQ(
      base::dump_compact(build_prompt_params("s", {"a", "b"})),
      R"({"prompt":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"sessionId":"s"})");
  // ACP steering has the same shape as a prompt, and the goose form adds only expectedRunId.
  EXPECT_EQ(base::dump_compact(build_acp_steer_params("s", {"x"})),
            R"({"prompt":[{"text":"x","type":"text"}],"sessionId":"s"})");
  EXPECT_EQ(base::dump_compact(build_goose_steer_params("s", "run-1", {"x"})),
            R"({"expectedRunId":"run-1","prompt":[{"text":"x","type":"text"}],"sessionId":"s"})");
}

}  // namespace
}  // namespace tavrel::acp
