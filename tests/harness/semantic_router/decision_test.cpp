// The turn router's request bodies, schema, reply readers and decision contract: pure values.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "semantic_router.hpp"
#include "support/fake_transport.hpp"

namespace tavrel::semantic_router {
namespace {

using Json = nlohmann::json;
using Kind = RouterError::Kind;

// Checks the router's pure pieces with no network: the fixed prompt, the strict JSON schema, the
// two request bodies built from one input object, the readers that pull decision text out of a
// Responses or Chat reply, and the contract that turns that text into an outcome or a Contract
// error. router_for gives every router a fake transport set to answer 500, and these tests never
// call route, so only body building runs. decide chains read_route_decision and into_outcome in
// the same order a live reply passes through them.
SemanticRouter router_for(RouterProvider provider) {
  RouterConfig config;
  config.provider = provider;
  config.api_key = base::SecretString("k");
  config.request_url = "https://example.invalid/";
  config.model = "m-1";
  config.reasoning_effort = "low";
  return SemanticRouter(std::move(config), test::FakeTransport::answering(500));
}

TEST(RouterPrompt, FiveLinesJoinedAsGiven) {
  const std::string_view prompt = router_prompt();
  // The byte count pins the whole prompt, so any one-character edit fails here, while the fragment
  // checks below show roughly where it changed.
  EXPECT_EQ(prompt.size(), 1055u);
  EXPECT_TRUE(prompt.starts_with(
      "You are Tavrel's semantic turn router and fast-response model.\n\nChoose exactly one "
      "route:\n- direct_response: answer the user now only when"));
  // Each fragment spans the joint between two prompt lines, so a changed separator ("\n- " or
  // "\n\n") between them fails here even if each line is intact.
  EXPECT_NE(prompt.find("coding harness.\n- selected_harness: use this whenever"),
            std::string_view::npos);
  EXPECT_NE(prompt.find("direct answer is complete.\n\nFor direct_response, write"),
            std::string_view::npos);
  EXPECT_TRUE(prompt.ends_with("judge the actual semantic requirements of the message."));
}

TEST(RouterBodies, ResponsesAndChatBodiesWithSortedKeys) {
  // Keys are written in sorted order because nlohmann::json's default object type keeps keys
  // sorted. The "required" array keeps its written order, since arrays are never reordered.
  const std::string schema =
      R"({"additionalProperties":false,"properties":{"confidence":{"maximum":1,"minimum":0,)"
      R"("type":"number"},"response":{"type":["string","null"]},"route":{"enum":)"
      R"(["direct_response","selected_harness"],"type":"string"}},"required":)"
      R"(["route","confidence","response"],"type":"object"})";
  EXPECT_EQ(base::dump_compact(route_schema()), schema);

  // The escaped quote inside the message shows how the input is encoded twice.
  const Json input = {{"persona_instructions", "be brief"}, {"current_user_message", "hi \"x\""}};
  // The user content is the compact input dumped once more as a JSON string, so its quotes are
  // escaped twice: hi "x" becomes hi \\\"x\\\" inside the outer string, as the expected text
  // shows.
  const std::string input_text = Json(base::dump_compact(input)).dump();
  EXPECT_EQ(
      input_text,
      R"("{\"current_user_message\":\"hi \\\"x\\\"\",\"persona_instructions\":\"be brief\"}")");
  // The prompt is turned into a JSON string literal, quotes included, so it can be spliced
  // directly into the expected body text.
  const std::string prompt = Json(std::string(router_prompt())).dump();

  // The OpenAi provider gets the Responses shape. The prompt goes in as a developer message and
  // the input as a user message, with max_output_tokens 1024, store false and the schema under
  // text.format as a strict json_schema.
  EXPECT_EQ(base::dump_compact(router_for(RouterProvider::OpenAi).responses_request(input)),
            R"({"input":[{"content":[{"text":)" + prompt +
                R"(,"type":"input_text"}],"role":"developer"},{"content":[{"text":)" + input_text +
                R"(,"type":"input_text"}],"role":"user"}],"max_output_tokens":1024,"model":"m-1",)"
                R"("reasoning":{"effort":"low"},"store":false,"text":{"format":{"name":)"
                R"("tavrel_semantic_route","schema":)" +
                schema + R"(,"strict":true,"type":"json_schema"}}})");

  // The OpenRouter provider gets the Chat shape with the same model, effort and schema. The prompt
  // becomes a system message, the limit is max_tokens, and provider routing requires parameters
  // and sorts by latency. Streaming is off.
  EXPECT_EQ(base::dump_compact(router_for(RouterProvider::OpenRouter).chat_request(input)),
            R"({"max_tokens":1024,"messages":[{"content":)" + prompt +
                R"(,"role":"system"},{"content":)" + input_text +
                R"(,"role":"user"}],"model":"m-1","provider":{"require_parameters":true,)"
                R"("sort":"latency"},"reasoning":{"effort":"low"},"response_format":{)"
                R"("json_schema":{"name":"tavrel_semantic_route","schema":)" +
                schema + R"(,"strict":true},"type":"json_schema"},"stream":false})");
}

// The Responses reader skips non-message items such as reasoning, skips parts that are not
// output_text (refusal), and skips non-string text (5). It returns the first string found
// unchanged, surrounding spaces included. An empty message moves on to the next one. A non-array
// output, a refusal-only reply or a bare array gives nullopt.
TEST(RouterReplies, ExtractOutputText) {
  struct Case {
    const char* reply;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"({"output":[{"type":"reasoning","content":[{"type":"output_text","text":"no"}]},
          {"type":"message","content":[{"type":"refusal","text":"x"},
                                       {"type":"output_text","text":5},
                                       {"type":"output_text","text":" {\"a\":1} "},
                                       {"type":"output_text","text":"later"}]}]})",
       " {\"a\":1} "},
      {R"({"output":[{"type":"message","content":[]},
          {"type":"message","content":[{"type":"output_text","text":"second"}]}]})",
       "second"},
      {R"({"output":{"type":"message"}})", std::nullopt},
      {R"({"output":[{"type":"message","content":[{"type":"refusal","text":"x"}]}]})",
       std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_output_text(Json::parse(c.reply)), c.text) << c.reply;
  }
}

// The Chat reader trims surrounding whitespace: "  {}\n" becomes "{}". Content that is whitespace
// only or null gives nullopt, and so do empty or non-array choices and a non-object reply.
TEST(RouterReplies, ExtractChatText) {
  struct Case {
    const char* reply;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"  {}\n"}}]})", "{}"},
      {R"({"choices":[{"message":{"content":" \n\t"}}]})", std::nullopt},
      {R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":"x"})", std::nullopt},
      {"7", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_chat_text(Json::parse(c.reply)), c.text) << c.reply;
  }
}

// The decision text as the model writes it, through the strict reader and the contract.
expected<RouteOutcome, RouterError> decide(std::string_view text) {
  // A reader failure is passed through as is; only a well-formed decision reaches into_outcome.
  auto decision = read_route_decision(text);
  if (!decision) return unexpected(decision.error());
  return into_outcome(std::move(*decision));
}

TEST(RouterDecision, Contract) {
  const auto harness = RouteOutcome::selected_harness();
  // Every rejection below must compare equal to this exact value: Kind::Contract with 0 as its
  // second field.
  const RouterError contract{Kind::Contract, 0};
  struct Case {
    std::string text;
    expected<RouteOutcome, RouterError> outcome;
  };
  // The direct bar is inclusive at 0.9: 0.9 answers directly, while 0.89 quietly selects the
  // harness. Confidence outside 0..1 is an error even when a response is present. Below the bar a
  // null response is fine, but at 0.95 a null, absent or blank response is an error. The harness
  // route rejects "" but accepts a null or absent response. Direct text is trimmed ("  word \n"
  // becomes "word"), and 65536 bytes pass while 65537 fail.
  const Case cases[] = {
      {R"({"route":"direct_response","confidence":0.9,"response":"  word \n"})",
       RouteOutcome::direct_response("word")},
      {R"({"route":"direct_response","confidence":1,"response":"yes"})",
       RouteOutcome::direct_response("yes")},
      {R"({"route":"direct_response","confidence":0.89,"response":"word"})", harness},
      {R"({"route":"direct_response","confidence":0,"response":null})", harness},
      {R"({"route":"direct_response","confidence":1.01,"response":"word"})", unexpected(contract)},
      {R"({"route":"direct_response","confidence":-0.1,"response":"word"})", unexpected(contract)},
      {R"({"route":"selected_harness","confidence":0.5,"response":""})", unexpected(contract)},
      {R"({"route":"selected_harness","confidence":0.5})", harness},
      {R"({"route":"selected_harness","confidence":0.5,"response":null})", harness},
      {R"({"route":"direct_response","confidence":0.95,"response":null})", unexpected(contract)},
      {R"({"route":"direct_response","confidence":0.95})", unexpected(contract)},
      {R"({"route":"direct_response","confidence":0.95,"response":" \t"})", unexpected(contract)},
      {R"({"route":"direct_response","confidence":0.95,"response":")" + std::string(65537, 'a') +
           R"("})",
       unexpected(contract)},
      {R"({"route":"direct_response","confidence":0.95,"response":")" + std::string(65536, 'a') +
           R"("})",
       RouteOutcome::direct_response(std::string(65536, 'a'))},
      // The strict reader.
      {R"({"route":"selected_harness","confidence":0.5,"response":null,"extra":1})",
       unexpected(contract)},
      {R"({"route":"selected_harness","route":"selected_harness","confidence":0.5})",
       unexpected(contract)},
      {R"({"route":"selected_harness","confidence":0.5} x)", unexpected(contract)},
      {R"({"route":"Selected_Harness","confidence":0.5})", unexpected(contract)},
      {R"({"route":"selected_harness","confidence":"0.5"})", unexpected(contract)},
      {R"({"route":"selected_harness","response":null})", unexpected(contract)},
      {R"({"confidence":0.5,"response":null})", unexpected(contract)},
      {R"({"route":"selected_harness","confidence":0.5,"response":7})", unexpected(contract)},
      {R"(["selected_harness",0.5,null])", unexpected(contract)},
      {"", unexpected(contract)},
      {"not json", unexpected(contract)},
  };
  // The cases include texts of 64 KiB and more, so each failure message shows only the first 120
  // characters.
  for (const Case& c : cases) {
    auto got = decide(c.text);
    // This is an ASSERT so the wrong side of the expected is never dereferenced below when the two
    // disagree.
    ASSERT_EQ(got.has_value(), c.outcome.has_value()) << c.text.substr(0, 120);
    if (got) {
      EXPECT_EQ(*got, *c.outcome) << c.text.substr(0, 120);
    } else {
      EXPECT_EQ(got.error(), c.outcome.error()) << c.text.substr(0, 120);
    }
  }
}

}  // namespace
}  // namespace tavrel::semantic_router
