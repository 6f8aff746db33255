// The relay's HTTP client against the scripted local server: retry schedule, errors, answers,
// headers and the NIP-98 authorization of every attempt.
#include "relay/rest_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/hex.hpp"
#include "base/uuid.hpp"
#include "nostr/hash.hpp"
#include "relay/jitter.hpp"
#include "rest_support.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/time.hpp"
#include "support/fake_transport.hpp"

namespace tavrel::relay {
namespace {

using namespace std::chrono_literals;
using log::Level;
using tavrel::test::ScriptedResponse;

// One filter with kind 9, a limit of 20 and an `h` tag. Its serialised form is checked in
// BodiesAreTheFilterArrayAndTheirHashIsThePayload.
std::vector<nostr::Filter> some_filters() {
  nostr::Filter f;
  f.with_kinds({9}).with_limit(20).tag('h', {"3f2504e0-4f89-41d3-9a0c-0305e82c3301"});
  return {f};
}

// The fixture provides the scripted server, the signing keys, log capture, the jitter log and the
// run helper used below.
class RestClientTest : public test::RestFixture {};

// ws and wss map to http and https. http and https stay as they are. Every trailing slash is
// removed, including a doubled one. A path is kept.
TEST(RestBaseUrl, WebsocketSchemesBecomeHttpAndTrailingSlashesGo) {
  struct Case {
    const char* relay_url;
    const char* base_url;
  };
  const Case cases[] = {
      {"wss://relay.example.com/", "https://relay.example.com"},
      {"ws://relay.example.com:8080//", "http://relay.example.com:8080"},
      {"https://relay.example.com", "https://relay.example.com"},
      {"http://localhost:3000/", "http://localhost:3000"},
      {"wss://relay.example.com/sub/path/", "https://relay.example.com/sub/path"},
  };
  for (const Case& c : cases) EXPECT_EQ(rest_base_url(c.relay_url), c.base_url) << c.relay_url;
}

// Three 503 answers, then a 200: the fourth attempt succeeds.
TEST_F(RestClientTest, PassingFailuresAreRetriedOnTheJitteredSchedule) {
  for (int i = 0; i < 3; ++i) server.script({.status = 503});
  server.script({.status = 200, .body = R"([{"kind":9}])"});
  RestClient rest = make_client();

  auto answer = run(rest.query(some_filters()));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, nlohmann::json::parse(R"([{"kind":9}])"));

  // Nominal pauses 0.5, 1 and 2 s, each scaled by the jitter factor.
  EXPECT_EQ(nominal(), (std::vector<std::chrono::nanoseconds>{500ms, 1s, 2s}));
  const auto pauses = jittered();
  ASSERT_EQ(pauses.size(), 3u);
  // Each bound is the nominal pause times the jitter factor's range, from 0.8 up to about 0.8932.
  // That range is shown in JitteredDuration.
  const std::pair<double, double> bounds[] = {{0.4, 0.4466}, {0.8, 0.8932}, {1.6, 1.7863}};
  for (std::size_t i = 0; i < 3; ++i) {
    const double s = std::chrono::duration<double>(pauses[i]).count();
    EXPECT_GE(s, bounds[i].first) << i;
    EXPECT_LE(s, bounds[i].second) << i;
  }

  const std::string full_url = url("/query");
  EXPECT_EQ(logs.find(Level::kWarn, kRelayLogTarget,
                      "POST " + full_url + " returned retriable HTTP 503 Service Unavailable")
                .size(),
            3u);
  // One debug line per retry, numbered from 1.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(logs.contains(
        Level::kDebug, kRelayLogTarget,
        "retrying POST " + full_url + " (attempt " + std::to_string(attempt) + ") in 0.0s"))
        << attempt;
  }

  // Every attempt is signed afresh: same URL, method and payload, a new nonce each time.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  std::vector<std::string> nonces;
  for (const auto& request : seen) {
    EXPECT_EQ(request.target, "/query");
    EXPECT_EQ(request.body, seen[0].body);
    ASSERT_NE(request.header("Authorization"), nullptr);
    auto event = test::nip98_event(*request.header("Authorization"));
    ASSERT_TRUE(event);
    EXPECT_TRUE(nostr::has_valid_id(*event));
    EXPECT_TRUE(nostr::has_valid_signature(*event));
    EXPECT_EQ(event->kind, 27235);
    EXPECT_EQ(event->pubkey, keys->public_key());
    EXPECT_EQ(test::tag_value(*event, "u"), full_url);
    EXPECT_EQ(test::tag_value(*event, "method"), "POST");
    EXPECT_EQ(test::tag_value(*event, "payload"),
              base::to_hex(nostr::sha256(std::string_view(request.body))));
    ASSERT_EQ(event->tags.size(), 4u);
    // The nonce is the third of the event's four tags.
    EXPECT_EQ(event->tags[2].name(), "nonce");
    nonces.push_back(test::tag_value(*event, "nonce"));
    EXPECT_TRUE(base::Uuid::parse(nonces.back()));
    ASSERT_NE(request.header("Content-Type"), nullptr);
    EXPECT_EQ(*request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("x-auth-tag"), nullptr);
  }
  // After sorting, std::unique leaves the end in place only if every nonce is distinct.
  std::sort(nonces.begin(), nonces.end());
  EXPECT_EQ(std::unique(nonces.begin(), nonces.end()), nonces.end());
}

TEST_F(RestClientTest, RetriableStatusesEndAfterFourAttempts) {
  RestClient rest = make_client();
  // The same client is reused for each status. Every status gets four scripted failures, and the
  // error names the last status returned.
  for (unsigned status : {429u, 502u, 503u, 504u}) {
    for (int i = 0; i < 4; ++i) server.script({.status = status});
    const std::size_t before = server.request_count();
    auto answer = run(rest.query(some_filters()));
    ASSERT_FALSE(answer) << status;
    EXPECT_EQ(answer.error().to_string(),
              "HTTP error: POST " + url("/query") + " returned HTTP " + http::status_text(status));
    // Counting relative to `before` isolates this status's attempts from the earlier ones.
    EXPECT_EQ(server.request_count() - before, 4u) << status;  // no fifth attempt
  }
}

TEST_F(RestClientTest, OtherStatusesFailAtOnceWithoutLogging) {
  RestClient rest = make_client();
  // Each of these statuses ends after one request. The answer body does not appear in the error,
  // nothing is logged to the relay target, and no pause is recorded.
  for (unsigned status : {404u, 500u, 401u, 400u, 301u}) {
    server.script({.status = status, .body = "secret detail"});
    const std::size_t before = server.request_count();
    auto answer = run(rest.query(some_filters()));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(),
              "HTTP error: POST " + url("/query") + " returned HTTP " + http::status_text(status));
    EXPECT_EQ(server.request_count() - before, 1u);
  }
  EXPECT_TRUE(nominal().empty());
  for (const auto& record : logs.records()) EXPECT_NE(record.target, kRelayLogTarget);
}

TEST_F(RestClientTest, NetworkFailuresAreRetriedAndTheLastMessageReturned) {
  // Nothing listens on this port, so every attempt fails to connect. A fixed 1 ms jitter keeps the
  // four attempts quick.
  const std::uint16_t port = tavrel::test::unused_local_port();
  RestClientOptions options;
  options.jitter = [](std::chrono::nanoseconds) { return std::chrono::nanoseconds(1ms); };
  RestClient rest(http_client, "ws://127.0.0.1:" + std::to_string(port), keys, std::nullopt,
                  options);
  auto answer = run(rest.submit_event(nostr::sign_event({1, "x", {}, {}}, *keys).value()));
  ASSERT_FALSE(answer);
  const std::string prefix = "failed to connect to 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_EQ(answer.error().detail().rfind(prefix, 0), 0u) << answer.error().to_string();
  // The ws URL becomes http, and submit_event posts to /events.
  const std::string full_url = "http://127.0.0.1:" + std::to_string(port) + "/events";
  // Four warnings, one per attempt. Each has the same detail as the returned error.
  EXPECT_EQ(logs.find(Level::kWarn, kRelayLogTarget,
                      "POST " + full_url + " network error: " + answer.error().detail())
                .size(),
            4u);
}

TEST_F(RestClientTest, ATimedOutAttemptIsSentAgain) {
  http::ClientOptions options = short_limits();
  // The first scripted answer arrives only after 5 s, so that attempt times out at 500 ms. The
  // second attempt gets the count.
  options.request_timeout = 500ms;
  auto quick = http::Client::create(options).value();
  server.script({.body = "[]", .delay = 5s});
  server.script({.body = R"({"count":3})"});
  RestClient rest = make_client(std::nullopt, quick);
  auto answer = run(rest.count(some_filters()));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ((*answer)["count"], 3);
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/count");
  EXPECT_TRUE(
      logs.contains(Level::kWarn, kRelayLogTarget,
                    "POST " + url("/count") + " network error: request timed out after 500ms"));
}

TEST_F(RestClientTest, EmptyAnswersAreNullForSubmitAndAnErrorForSearches) {
  RestClient rest = make_client();
  const nostr::Event event = nostr::sign_event({9, "reply", {}, {}}, *keys).value();

  // An empty body from submit_event becomes JSON null rather than an error.
  server.script({.body = ""});
  auto stored = run(rest.submit_event(event));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_TRUE(stored->is_null());
  EXPECT_EQ(server.requests().back().target, "/events");
  EXPECT_EQ(server.requests().back().body, event.as_json());

  server.script({.body = R"({"ok":true})"});
  auto acknowledged = run(rest.submit_event(event));
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ((*acknowledged)["ok"], true);

  // A body of only white space is parsed as JSON and fails as an HTTP error.
  server.script({.body = "  "});  // white space is not empty
  auto blank = run(rest.submit_event(event));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), RelayError::Kind::Http);

  // For a query, an empty body, text that is not JSON, and two JSON documents in a row all fail to
  // decode.
  for (const char* body : {"", "not json", "[] []"}) {
    server.script({.body = body});
    auto answer = run(rest.query(some_filters()));
    ASSERT_FALSE(answer) << body;
    EXPECT_EQ(answer.error().to_string().rfind("HTTP error: error decoding response body: ", 0), 0u)
        << answer.error().to_string();
  }
}

// Without an attestation tag, no x-auth-tag header is sent.
TEST_F(RestClientTest, AuthTagHeaderOnlyWithAnAttestationTag) {
  server.set_default_response({.body = "[]"});
  ASSERT_TRUE(run(make_client().query(some_filters())));
  EXPECT_EQ(server.requests().back().header("x-auth-tag"), nullptr);

  const std::string owner(64, 'a');
  const std::string sig(128, 'b');
  RestClient attested = make_client(nostr::Tag{"auth", owner, "kind=9&created_at<1900000000", sig});
  // The header value is the tag written as a compact JSON array.
  ASSERT_EQ(attested.auth_tag(),
            R"(["auth",")" + owner + R"(","kind=9&created_at<1900000000",")" + sig + R"("])");
  // A clone keeps the attestation tag and sends the same header.
  ASSERT_TRUE(run(attested.clone().query(some_filters())));
  ASSERT_NE(server.requests().back().header("x-auth-tag"), nullptr);
  EXPECT_EQ(*server.requests().back().header("x-auth-tag"), *attested.auth_tag());
}

TEST_F(RestClientTest, BodiesAreTheFilterArrayAndTheirHashIsThePayload) {
  server.set_default_response({.body = "[]"});
  RestClient rest = make_client();
  // An empty filter list is sent as the body "[]". Its hash is checked against a fixed hex
  // payload.
  ASSERT_TRUE(run(rest.query({})));
  auto empty = server.requests().back();
  EXPECT_EQ(empty.body, "[]");
  auto event = test::nip98_event(*empty.header("Authorization"));
  ASSERT_TRUE(event);
  EXPECT_EQ(test::tag_value(*event, "payload"),
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");

  ASSERT_TRUE(run(rest.query(some_filters())));
  EXPECT_EQ(server.requests().back().body,
            R"([{"#h":["3f2504e0-4f89-41d3-9a0c-0305e82c3301"],"kinds":[9],"limit":20}])");

  // A filter value holding an invalid UTF-8 byte cannot be serialised, so the query fails before
  // anything is sent.
  nostr::Filter bad;
  bad.tag('t', {"\xff"});
  auto refused = run(rest.query({bad}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string().rfind("HTTP error: filter serialize error: ", 0), 0u);
  // The two requests are the two earlier queries.
  EXPECT_EQ(server.request_count(), 2u);  // nothing sent for it
}

TEST_F(RestClientTest, AnAbandonedCallMakesNoFurtherAttempt) {
  // Every answer is a 503 that arrives only after 3 s. The 100 ms timeout abandons the call first.
  server.set_default_response({.status = 503, .delay = 3s});
  RestClient rest = make_client();
  auto outcome = run(runtime::owned([&]() -> runtime::awaitable<bool> {
    auto searching = rest.query(some_filters());
    auto result = co_await runtime::with_timeout(100ms, std::move(searching));
    co_return !result.has_value();
  }));
  EXPECT_TRUE(outcome);
  // No retry pause was recorded, so no second attempt was ever scheduled.
  EXPECT_TRUE(nominal().empty());
}

TEST_F(RestClientTest, AnUnsignableRequestGoesOutWithAnEmptyAuthorization) {
  auto transport = tavrel::test::FakeTransport::answering(401);
  // The invalid byte in the URL makes NIP-98 signing fail. The transport answers 401, which is not
  // retried.
  RestClient rest(transport, "wss://relay.example.com/\xff/", keys, std::nullopt);
  auto header = rest.nip98_header("POST", "https://relay.example.com/\xff/query", std::nullopt);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().to_string().rfind("HTTP error: NIP-98 sign error: ", 0), 0u);

  auto answer = run(rest.query(some_filters()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().detail(),
            "POST https://relay.example.com/\xff/query returned HTTP 401 Unauthorized");
  auto seen = transport->requests();
  ASSERT_EQ(seen.size(), 1u);
  // The request still goes out with two headers, Authorization first, holding an empty value.
  ASSERT_EQ(seen[0].headers.size(), 2u);
  EXPECT_EQ(seen[0].headers[0].name, "Authorization");
  EXPECT_EQ(seen[0].headers[0].value, "");
}

TEST(JitteredDuration, ScalesByTheSubSecondPartOfTheClock) {
  using std::chrono::system_clock;
  // The factor depends only on the sub-second part of the clock. At zero nanoseconds it is 0.8, so
  // 1 s becomes 800 ms and 500 ms becomes 400 ms.
  const auto whole_second = system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(jittered_duration(1s, whole_second), 800ms);
  EXPECT_EQ(jittered_duration(500ms, whole_second), 400ms);
  // At 999,999,999 ns the factor reaches its top, and 1 s becomes 893,132,257 ns.
  const auto latest = whole_second + std::chrono::nanoseconds(999'999'999);
  EXPECT_EQ(jittered_duration(1s, latest), std::chrono::nanoseconds(893'132'257));
  // A negative time on a whole second also gives 0.8, so 2 s becomes 1600 ms.
  const auto before_1970 = system_clock::time_point(std::chrono::seconds(-5));
  EXPECT_EQ(jittered_duration(2s, before_1970), 1600ms);
  // Without a time argument, the current clock is used, and the result stays within the same
  // range.
  for (int i = 0; i < 100; ++i) {
    const auto d = jittered_duration(1s);
    EXPECT_GE(d, 800ms);
    EXPECT_LE(d, std::chrono::nanoseconds(893'132'258));
  }
}

}  // namespace
}  // namespace tavrel::relay
