// The turn router's one request against a local TLS server trusted through a test authority:
// what is sent (URL, key header, body), every failure and its text, and redirects that are never
// followed.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "http/client.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/runtime.hpp"
#include "semantic_router.hpp"
#include "support/http_test_server.hpp"

namespace tavrel::semantic_router {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::ScriptedResponse;

// Drives SemanticRouter::route end to end against a TLS HttpTestServer whose test authority the
// client trusts, scripting each reply and then inspecting what the server recorded. The
// RouterExchange fixture owns one runtime and one server. router() points a config at a server
// path and gives it a fresh client, route() blocks on the coroutine, and error_text flattens a
// failure to its message. The reply builders wrap a decision string the way each provider's reply
// carries it, so every decision passes through the reply reader and then the contract.
constexpr std::string_view kKey = "sk-router-test-key";

// A Responses reply carrying `decision` as its structured text.
std::string responses_reply(const std::string& decision) {
  // A reasoning item comes before the message, so the reader must skip it to reach the decision
  // text.
  Json reply = {
      {"output",
       Json::array({{{"type", "reasoning"}, {"summary", Json::array()}},
                    {{"type", "message"},
                     {"content", Json::array({{{"type", "output_text"}, {"text", decision}}})}}})}};
  // The decision is stored as a JSON string value, so its quotes are escaped in the dumped body,
  // just as in a real reply.
  return reply.dump();
}

std::string chat_reply(const std::string& content) {
  // The content is passed through untouched, so padding around it exercises the Chat reader's
  // trimming.
  Json reply = {{"choices", Json::array({{{"message", {{"content", content}}}}})}};
  return reply.dump();
}

class RouterExchange : public ::testing::Test {
 protected:
  // Each call builds a new client that trusts only the test server's authority, using the
  // fixture's connect and request timeouts.
  std::shared_ptr<http::Client> client() {
    http::ClientOptions options;
    options.connect_timeout = kConnectTimeout;
    options.request_timeout = kRequestTimeout;
    return http::Client::create_trusting_test_ca(server.ca_pem(), options).value();
  }

  // The path defaults to the Responses endpoint. The timeout is passed to the router itself, so a
  // test can make it much shorter than the server's delay.
  SemanticRouter router(RouterProvider provider, std::string path = "/v1/responses",
                        std::chrono::milliseconds timeout = kRequestTimeout) {
    RouterConfig config;
    config.provider = provider;
    config.api_key = base::SecretString(kKey);
    config.request_url = server.url(path);
    config.model = "gpt-6-luna";
    config.reasoning_effort = "low";
    return SemanticRouter(std::move(config), client(), timeout);
  }

  expected<RouteOutcome, RouterError> route(const SemanticRouter& r, std::string message,
                                            std::optional<std::string> persona = std::nullopt) {
    // block_on runs the route coroutine on the fixture runtime until it ends. With no persona, the
    // input that is sent carries an empty persona_instructions string, as the OpenRouter check
    // expects.
    return rt.block_on(r.route(std::move(persona), std::move(message)));
  }

  std::string error_text(const SemanticRouter& r, std::string message = "what is 2+2?") {
    auto outcome = route(r, std::move(message));
    // A success becomes a fixed text, so an unexpected success shows as a text mismatch rather
    // than a crash.
    return outcome ? "(no error)" : outcome.error().to_string();
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
  // The server speaks TLS; the plain servers made in later tests do not, which is what separates
  // them.
  test::HttpTestServer server{{.tls = true}};
};

TEST_F(RouterExchange, OpenAiDirectAnswerOverTls) {
  server.script({.status = 200,
                 .body = responses_reply(
                     R"({"route":"direct_response","confidence":0.97,"response":" 4 "})")});
  const std::string persona(12290, 'p');  // cut to 12288 bytes
  auto r = router(RouterProvider::OpenAi);
  auto outcome = route(r, "what is 2+2?", persona);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // The reply's " 4 " reaches the caller trimmed by the contract.
  EXPECT_EQ(*outcome, RouteOutcome::direct_response("4"));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/responses");
  ASSERT_NE(seen[0].header("Authorization"), nullptr);
  EXPECT_EQ(*seen[0].header("Authorization"), "Bearer " + std::string(kKey));
  // OpenAi sends the key only as a Bearer Authorization header, never as api-key.
  EXPECT_EQ(seen[0].header("api-key"), nullptr);
  EXPECT_EQ(*seen[0].header("Content-Type"), "application/json");
  // The expected input is rebuilt with the persona already cut, so the body comparison checks both
  // the cut and the field names.
  const Json input = {{"persona_instructions", std::string(12288, 'p')},
                      {"current_user_message", "what is 2+2?"}};
  // The wire body must equal the compact dump of responses_request for that input, byte for byte.
  EXPECT_EQ(seen[0].body, base::dump_compact(r.responses_request(input)));
}

TEST_F(RouterExchange, AzureSendsTheKeyAsApiKeyAndOpenRouterUsesChat) {
  server.script(
      {.status = 200, .body = responses_reply(R"({"route":"selected_harness","confidence":0.2})")});
  // Azure uses the same Responses body as OpenAi; the difference is the header that carries the
  // key.
  auto azure = router(RouterProvider::AzureOpenAi, "/openai/v1/responses");
  auto outcome = route(azure, "deploy the site");
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(*outcome, RouteOutcome::selected_harness());

  // The content is padded with spaces, which the Chat reader trims before the strict decision
  // reader sees it.
  server.script({.status = 200,
                 .body = chat_reply(
                     R"( {"route":"direct_response","confidence":0.9,"response":"Hello!"} )")});
  auto openrouter = router(RouterProvider::OpenRouter, "/api/v1/chat/completions");
  outcome = route(openrouter, "hi");
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(*outcome, RouteOutcome::direct_response("Hello!"));

  // The server keeps requests in arrival order: first Azure, then OpenRouter.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_NE(seen[0].header("api-key"), nullptr);
  EXPECT_EQ(*seen[0].header("api-key"), kKey);
  EXPECT_EQ(seen[0].header("Authorization"), nullptr);
  EXPECT_EQ(seen[1].target, "/api/v1/chat/completions");
  EXPECT_EQ(*seen[1].header("Authorization"), "Bearer " + std::string(kKey));
  // No persona was given, so the expected input holds an empty persona string.
  const Json input = {{"persona_instructions", ""}, {"current_user_message", "hi"}};
  EXPECT_EQ(seen[1].body, base::dump_compact(openrouter.chat_request(input)));
}

TEST_F(RouterExchange, FailuresAndTheirTexts) {
  auto openai = router(RouterProvider::OpenAi);
  auto openrouter = router(RouterProvider::OpenRouter);
  // A decision that is valid except for one unknown member.
  const std::string extra_key =
      R"({"route":"selected_harness","confidence":0.5,"response":null,"why":"x"})";
  struct Case {
    const char* what;
    // Each case holds a reference to one of the two routers above, which outlive the cases array.
    const SemanticRouter& router;
    ScriptedResponse answer;
    std::string text;
  };
  // Every non-2xx status reports only its code, whatever the body says. Anything wrong with the
  // reply envelope shares the "not valid JSON" text: bad JSON, a duplicate member, no output text,
  // blank chat content or an empty body. Problems with the decision inside a sound envelope share
  // the contract text, and that includes chat content that is not JSON at all.
  const Case cases[] = {
      {"rate limited", openai, {.status = 429, .body = "slow down"}, "router returned HTTP 429"},
      {"server error", openai, {.status = 500}, "router returned HTTP 500"},
      {"not JSON", openai, {.status = 200, .body = "<html>"}, "router response was not valid JSON"},
      {"duplicate member in the reply",
       openai,
       {.status = 200, .body = R"({"output":[],"output":[]})"},
       "router response was not valid JSON"},
      {"no output text",
       openai,
       {.status = 200, .body = R"({"output":[]})"},
       "router response was not valid JSON"},
      {"blank chat content",
       openrouter,
       {.status = 200, .body = chat_reply("  \n ")},
       "router response was not valid JSON"},
      {"empty body", openai, {.status = 200, .body = ""}, "router response was not valid JSON"},
      {"confidence above 1",
       openai,
       {.status = 200,
        .body = responses_reply(R"({"route":"direct_response","confidence":1.01,"response":"4"})")},
       "router structured output violated its contract"},
      {"empty response on the harness route",
       openai,
       {.status = 200,
        .body = responses_reply(R"({"route":"selected_harness","confidence":0.5,"response":""})")},
       "router structured output violated its contract"},
      {"extra key",
       openai,
       {.status = 200, .body = responses_reply(extra_key)},
       "router structured output violated its contract"},
      {"decision not JSON",
       openrouter,
       {.status = 200, .body = chat_reply("route: direct")},
       "router structured output violated its contract"},
  };
  for (const Case& c : cases) {
    // Exactly one reply is scripted before each call, so each case sees its own answer.
    server.script(c.answer);
    EXPECT_EQ(error_text(c.router), c.text) << c.what;
  }

  // Confidence 0.89 is below the bar: the agent runs the turn, without an error.
  server.script(
      {.status = 200,
       .body = responses_reply(R"({"route":"direct_response","confidence":0.89,"response":"4"})")});
  // The error cases left the router usable; here a below-bar direct answer succeeds and selects
  // the harness.
  auto low = route(openai, "what is 2+2?");
  ASSERT_TRUE(low);
  EXPECT_EQ(*low, RouteOutcome::selected_harness());
}

TEST_F(RouterExchange, TimeoutAndTransportFailure) {
  // The 2 s delay far exceeds the router's 100 ms timeout, so the timeout fires no matter how the
  // threads are scheduled.
  server.script({.status = 200, .body = responses_reply("{}"), .delay = 2s});
  EXPECT_EQ(error_text(router(RouterProvider::OpenAi, "/v1/responses", 100ms)),
            "router request timed out");

  RouterConfig config;
  config.provider = RouterProvider::OpenAi;
  config.api_key = base::SecretString(kKey);
  // Nothing listens on an unused local port, so the connection fails before any HTTP exchange.
  config.request_url = "https://127.0.0.1:" + std::to_string(test::unused_local_port()) + "/v1";
  config.model = "m";
  config.reasoning_effort = "low";
  // With no third argument, the router takes its own default timeout.
  SemanticRouter refused(std::move(config), client());
  EXPECT_EQ(error_text(refused), "router transport failed");
}

TEST_F(RouterExchange, NoRequestForPlainHttpOrMessagesItWillNotJudge) {
  // This server has no TLS, so its URL is not https.
  test::HttpTestServer plain;
  plain.set_default_response({.status = 200, .body = responses_reply("{}")});
  RouterConfig config;
  config.provider = RouterProvider::OpenAi;
  config.api_key = base::SecretString(kKey);
  config.request_url = plain.url("/v1/responses");
  config.model = "m";
  config.reasoning_effort = "low";
  SemanticRouter over_http(std::move(config), client());
  // The router refuses the URL as a transport failure, and the plain server records no request, so
  // the key is never sent over it.
  EXPECT_EQ(error_text(over_http), "router transport failed");
  EXPECT_EQ(plain.request_count(), 0u);

  auto r = router(RouterProvider::OpenAi);
  // A 16385-byte message and one made only of whitespace (U+3000 included) both go straight to the
  // harness with no request at all.
  for (std::string message : {std::string(16385, 'a'), std::string(" \n\t\u3000")}) {
    auto outcome = route(r, message);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, RouteOutcome::selected_harness());
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(RouterExchange, ARedirectIsAnErrorAndTheKeyGoesNowhereElse) {
  test::HttpTestServer plain;
  plain.set_default_response({.status = 200, .body = responses_reply("{}")});
  // One redirect target is on the same TLS server and the other on a plain server.
  const std::string targets[] = {server.url("/elsewhere"), plain.url("/elsewhere")};
  // Four redirect statuses times two targets give the eight requests counted below.
  for (unsigned status : {301u, 302u, 307u, 308u}) {
    for (const std::string& target : targets) {
      server.script({.status = status, .headers = {{"Location", target}}});
      EXPECT_EQ(error_text(router(RouterProvider::OpenAi)),
                "router returned HTTP " + std::to_string(status))
          << target;
    }
  }
  auto seen = server.requests();
  // All eight hit only the original path and the plain server saw nothing, so no redirect was
  // followed and the key went nowhere else.
  ASSERT_EQ(seen.size(), 8u);
  for (const auto& request : seen) EXPECT_EQ(request.target, "/v1/responses");
  EXPECT_EQ(plain.request_count(), 0u);
}

}  // namespace
}  // namespace tavrel::semantic_router
