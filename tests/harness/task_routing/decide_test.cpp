// The routing service's address and the exchange with it, against the scripted local server.
#include "task_routing/decide.hpp"

#include <gtest/gtest.h>

#include "harness/config/env_guard.hpp"
#include "http/client.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/http_test_server.hpp"

namespace tavrel::task_routing {
namespace {

using namespace std::chrono_literals;
using keelbrook::decisions::DecisionModel;
namespace wire = keelbrook::task_routing;

TEST(ProxyUrl, OnlyTheLocalProxyAtV1) {
  struct Case {
    const char* base;
    std::optional<std::string> url;
  };
  // Each of these gives nullopt: localhost, another loopback address, IPv6, https, ws, /v1/, /V1,
  // an encoded digit, port 65536, a missing scheme and an empty string.
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1/task-routing"},
      {"http://127.0.0.1/v1", "http://127.0.0.1/v1/task-routing"},
      {"http://127.0.0.1:8080/v1?x=1#f", "http://127.0.0.1:8080/v1/task-routing"},
      {"http://127.1:9/v1", "http://127.0.0.1:9/v1/task-routing"},
      {"http://0x7f.0.0.1/v1", "http://127.0.0.1/v1/task-routing"},
      {"http://2130706433/v1", "http://127.0.0.1/v1/task-routing"},
      {"HTTP://127.0.0.1:80/a/../v1", "http://127.0.0.1/v1/task-routing"},
      {"http://127.0.0.1/./v1", "http://127.0.0.1/v1/task-routing"},
      {"http://127.0.0.1/%2e%2E/v1", "http://127.0.0.1/v1/task-routing"},
      {"http:\\\\127.0.0.1\\v1", "http://127.0.0.1/v1/task-routing"},
      {"http:127.0.0.1:08080/v1", "http://127.0.0.1:8080/v1/task-routing"},
      {" http://127.0.0.1:/v\t1 ", "http://127.0.0.1/v1/task-routing"},
      {"http://@127.0.0.1/v1", "http://127.0.0.1/v1/task-routing"},
      {"https://127.0.0.1/v1", std::nullopt},
      {"http://localhost:8080/v1", std::nullopt},
      {"http://127.0.0.2/v1", std::nullopt},
      {"http://[::1]/v1", std::nullopt},
      {"http://user@127.0.0.1/v1", std::nullopt},
      {"http://:secret@127.0.0.1/v1", std::nullopt},
      {"http://127.0.0.1/v1/", std::nullopt},
      {"http://127.0.0.1/v1/.", std::nullopt},
      {"http://127.0.0.1/V1", std::nullopt},
      {"http://127.0.0.1/v%31", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1:65536/v1", std::nullopt},
      {"ws://127.0.0.1/v1", std::nullopt},
      {"127.0.0.1/v1", std::nullopt},
      {"", std::nullopt},
  };
  // The base string goes into each failure message, so a broken case names itself.
  for (const Case& c : cases) EXPECT_EQ(proxy_url(c.base), c.url) << c.base;
}

// Members are built in declaration order, so the environment guard and the server exist before the
// constructor body reads server.port(). The guard puts the environment back after each test.
class Decide : public ::testing::Test {
 protected:
  Decide() {
    env.set(kBaseUrlVar, "http://127.1:" + std::to_string(server.port()) + "/v1");
    env.set(kApiKeyVar, "kb-routing-key");
  }

  // Sends one fixed request text and blocks the test thread on the runtime until decide finishes.
  // A default DecideOptions leaves the choice of client and time limit to decide.
  std::optional<wire::TaskRoute> decide_now(DecideOptions options = {}) {
    wire::TaskInput input{.request = "please fix the build"};
    return rt.block_on(decide(std::move(input), std::move(options)));
  }

  test::EnvGuard env;
  runtime::Runtime rt{runtime::test::small_runtime()};
  tavrel::test::HttpTestServer server;
};

// The extra "reason" member does not stop the answer from parsing, and each enum member is read
// from its lower-case wire name.
TEST_F(Decide, PostsTheInputWithABearerKeyAndReadsTheRoute) {
  server.script({.status = 200,
                 .body = R"({"ask":"task","material":"workroom","outcome":"apply",)"
                         R"("surface":"mixed","audience":"agent","relation":"separate",)"
                         R"("by":"vellox","reason":"ignored"})"});
  auto route = decide_now();
  ASSERT_TRUE(route);
  EXPECT_EQ(route->ask, wire::AskKind::Task);
  EXPECT_EQ(route->material, wire::MaterialSource::Workroom);
  EXPECT_EQ(route->outcome, wire::Outcome::Apply);
  EXPECT_EQ(route->surface, wire::Surface::Mixed);
  EXPECT_EQ(route->audience, wire::Audience::Agent);
  EXPECT_EQ(route->relation, wire::Relation::Separate);
  EXPECT_EQ(route->by, DecisionModel::Vellox);

  // requests() records what the scripted server received, so the outgoing method, path, headers
  // and JSON body can all be checked.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/task-routing");
  ASSERT_NE(seen[0].header("Authorization"), nullptr);
  EXPECT_EQ(*seen[0].header("Authorization"), "Bearer kb-routing-key");
  EXPECT_EQ(*seen[0].header("Content-Type"), "application/json");
  // Empty lists and false flags are still written out. Members such as agent, addressed and
  // sender, which this input never sets, do not appear.
  EXPECT_EQ(seen[0].body, R"({"request":"please fix the build","related_requests":[],"history":[],)"
                          R"("has_attachments":false,"quotes_message":false})");
}

// A JSON null gives no route, while {} gives a route with every member empty, and a null member
// counts as absent. An unknown enum value, a repeated member, text after the value, an error
// status even with a valid body, or a dropped connection each discard the whole answer.
TEST_F(Decide, AnswersThatGiveNoRoute) {
  struct Case {
    const char* what;
    test::ScriptedResponse answer;
    std::optional<wire::TaskRoute> route;
  };
  const Case cases[] = {
      {"null", {.status = 200, .body = "null"}, std::nullopt},
      {"empty object", {.status = 200, .body = "{}"}, wire::TaskRoute{}},
      {"null members",
       {.status = 200, .body = R"({"ask":null,"audience":"everyone"})"},
       wire::TaskRoute{.audience = wire::Audience::Everyone}},
      {"unknown ask", {.status = 200, .body = R"({"ask":"banter"})"}, std::nullopt},
      {"unknown model", {.status = 200, .body = R"({"by":"Quarn"})"}, std::nullopt},
      {"member twice", {.status = 200, .body = R"({"ask":"task","ask":"chat"})"}, std::nullopt},
      {"not JSON", {.status = 200, .body = "ok"}, std::nullopt},
      {"trailing text", {.status = 200, .body = "{} {}"}, std::nullopt},
      {"error status", {.status = 503, .body = R"({"ask":"task"})"}, std::nullopt},
      {"not found", {.status = 404}, std::nullopt},
      {"dropped connection", {.drop = true}, std::nullopt},
  };
  // The answer is scripted per case, so each decide_now call meets that case's answer.
  for (const Case& c : cases) {
    server.script(c.answer);
    EXPECT_EQ(decide_now(), c.route) << c.what;
  }
}

TEST_F(Decide, ARedirectIsNotFollowed) {
  // The default answer would give a route if a redirect were followed, so nullopt shows it was
  // not.
  server.set_default_response({.status = 200, .body = R"({"ask":"task"})"});
  for (unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    server.script({.status = status, .headers = {{"Location", server.url("/v1/task-routing")}}});
    EXPECT_EQ(decide_now(), std::nullopt) << status;
  }
  // Five requests for five calls proves each redirect ended its call, with no second request sent
  // to the Location.
  EXPECT_EQ(server.request_count(), 5u);
}

TEST_F(Decide, TheTimeLimitGivesNoRoute) {
  // The default limit is pinned here. The call below overrides it with 100ms while the answer
  // waits 2s.
  EXPECT_EQ(kDecideTimeout, 2600ms);
  server.script({.status = 200, .body = R"({"ask":"task"})", .delay = 2s});
  auto client = http::Client::create().value();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(decide_now({.client = client, .timeout = 100ms}), std::nullopt);
  // The 1500ms bound lies between the 100ms limit and the 2s delay, so passing shows the call gave
  // up at its own limit instead of waiting for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

// Each missing or unusable setting must stop decide before any request is sent, which the zero
// count below checks.
TEST_F(Decide, NoRouteWithoutAUsableAddressOrKey) {
  server.set_default_response({.status = 200, .body = R"({"ask":"task"})"});
  env.unset(kBaseUrlVar);
  EXPECT_EQ(decide_now(), std::nullopt);
  // proxy_url refuses localhost, so this address is as unusable as having none.
  env.set(kBaseUrlVar, "http://localhost:" + std::to_string(server.port()) + "/v1");
  EXPECT_EQ(decide_now(), std::nullopt);
  env.set(kBaseUrlVar, "http://127.0.0.1:" + std::to_string(server.port()) + "/v1");
  env.unset(kApiKeyVar);
  EXPECT_EQ(decide_now(), std::nullopt);
  EXPECT_EQ(server.request_count(), 0u);

  // An empty key is sent as it is.
  env.set(kApiKeyVar, "");
  // The request is sent and the default answer gives a route.
  EXPECT_TRUE(decide_now());
  ASSERT_EQ(server.request_count(), 1u);
  const auto seen = server.requests();
  const std::string* authorization = seen[0].header("Authorization");
  ASSERT_NE(authorization, nullptr);
  // Only the "Bearer" prefix is checked, because what follows it depends on how the empty key is
  // written.
  EXPECT_EQ(authorization->rfind("Bearer", 0), 0u);
}

// All four proxy variables point at a second local server that answers "chat". Getting "task"
// back, with zero requests at the proxy, shows decide went straight to the routing server.
TEST_F(Decide, NoProxyFromTheEnvironment) {
  tavrel::test::HttpTestServer proxy;
  proxy.set_default_response({.status = 200, .body = R"({"ask":"chat"})"});
  for (auto name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.set(name, proxy.url());
  }
  // Clearing both spellings of no_proxy rules out an exemption list as the reason the connection
  // was direct.
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  server.script({.status = 200, .body = R"({"ask":"task"})"});
  auto route = decide_now();  // the process-wide client
  ASSERT_TRUE(route);
  EXPECT_EQ(route->ask, wire::AskKind::Task);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(proxy.request_count(), 0u);
}

}  // namespace
}  // namespace tavrel::task_routing
