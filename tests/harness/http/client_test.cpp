// The HTTP client against the scripted local server (plain and TLS).
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/join_handle.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/http_test_server.hpp"
#include "support/test_ca.hpp"

namespace tavrel::http {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::ScriptedResponse;

// Exercises the HTTP client end to end against a scripted local server, plain and TLS. Each test
// queues canned answers on the server, sends requests through a client, and blocks the test
// runtime until each request finishes. It then checks both the client's result and what the server
// recorded: the request line, the headers in order, and which accepted connection carried each
// request. The fixture builds a new runtime, server and client for every test, and short_limits()
// keeps connect and request waits to a few seconds.
ClientOptions short_limits() {
  ClientOptions options;
  options.connect_timeout = 2s;
  options.request_timeout = 5s;
  return options;
}

// Defaults to a small JSON body; tests that check the wire format pass their own.
Request post(std::string url, std::string body = "{}") {
  Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // block_on drives the client's awaitable on the fixture runtime and returns only when it
  // completes, so requests in one test run one after another and the server sees them in call
  // order.
  expected<Response, Error> send(const std::shared_ptr<Client>& client, Request request) {
    return rt.block_on(client->send(std::move(request)));
  }
  // Overload for the fixture's own client; tests that need other limits build a separate client
  // and pass it explicitly.
  expected<Response, Error> send(Request request) { return send(client, std::move(request)); }

  // Declared first, so it is built before the server and client and destroyed after them.
  runtime::Runtime rt{runtime::test::small_runtime()};
  HttpTestServer server;
  // value() is taken without a check, so the fixture relies on creation with short_limits()
  // succeeding.
  std::shared_ptr<Client> client = Client::create(short_limits()).value();
};

// Response header lookup is case-insensitive here: "x-one" finds the "X-One" the server sent.
TEST_F(HttpClientTest, SendsTheRequestAsGivenAndReadsTheWholeAnswer) {
  server.script({.status = 201,
                 .headers = {{"X-One", "1"}, {"Content-Type", "application/json"}},
                 .body = R"({"ok":true})"});
  Request request = post(server.url("/query?x=1"), "[1,2]");
  request.headers = {{"Authorization", "Nostr abc"}, {"Content-Type", "application/json"}};
  // The secret header reaches the wire as plain text; the expected list places it after every
  // plain header.
  request.secret_headers.push_back({"api-key", base::SecretString("sk-test")});

  auto response = send(std::move(request));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201u);
  EXPECT_EQ(response->status_text(), "201 Created");
  EXPECT_EQ(response->body, R"({"ok":true})");
  ASSERT_NE(response->header("x-one"), nullptr);
  EXPECT_EQ(*response->header("x-one"), "1");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/query?x=1");
  EXPECT_EQ(seen[0].body, "[1,2]");
  // Order matters: Host comes first and carries the port because it is not the scheme default, the
  // caller's headers follow as given, then secret headers, then Content-Length, where 5 is the
  // byte length of "[1,2]".
  const test::HeaderList expected_headers = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"Authorization", "Nostr abc"},
      {"Content-Type", "application/json"},
      {"api-key", "sk-test"},
      {"Content-Length", "5"},
  };
  EXPECT_EQ(seen[0].headers, expected_headers);
}

// "a" and "b" share connection 1. The server then hangs up, so "c" must open connection 2 instead
// of reusing a dead socket. "c" carries Connection: close, so "d" opens connection 3, which is
// left idle in the pool.
TEST_F(HttpClientTest, ReusesAKeptAliveConnectionButNeverOneTheServerClosed) {
  server.script({.body = "a"});
  server.script({.body = "b", .hang_up = true});
  server.script({.body = "c", .close_after = true});
  server.script({.body = "d"});
  for (const char* expected_body : {"a", "b"}) {
    auto response = send(post(server.url("/x")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, expected_body);
  }
  // The second answer looked keep-alive, but the server hung up right after it.
  ASSERT_TRUE(server.wait_for_close(1));
  for (const char* expected_body : {"c", "d"}) {
    auto response = send(post(server.url("/x")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, expected_body);
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].connection, 1u);
  EXPECT_EQ(seen[1].connection, 1u);
  EXPECT_EQ(seen[2].connection, 2u);  // "Connection: close" on this one
  EXPECT_EQ(seen[3].connection, 3u);
  // Connection 3 stayed open after "d", leaving exactly one idle connection.
  EXPECT_EQ(client->idle_connections(), 1u);
}

// Status codes pass through as responses. The 302 is returned without a request to its Location,
// an unregistered 599 still yields its body, and 503 is not an error, only flagged by
// is_success().
TEST_F(HttpClientTest, AnyStatusIsAResponseAndRedirectsAreNotFollowed) {
  server.script({.status = 302, .headers = {{"Location", server.url("/elsewhere")}}});
  server.script({.status = 599, .body = "odd"});
  server.script({.status = 503});
  auto redirect = send(post(server.url("/query")));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302u);
  auto odd = send(post(server.url("/query")));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status_text(), "599 <unknown status code>");
  EXPECT_EQ(odd->body, "odd");
  auto unavailable = send(post(server.url("/query")));
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->status_text(), "503 Service Unavailable");
  EXPECT_FALSE(unavailable->is_success());
  // Three sends and three requests: nothing extra was fetched for the redirect.
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectError) {
  // Nothing listens on this port, so the connect is refused rather than left waiting.
  const std::uint16_t port = test::unused_local_port();
  auto response = send(post("http://127.0.0.1:" + std::to_string(port) + "/query"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is_connect());
  // rfind from position 0 can only match at the start, so this checks that the message begins with
  // the address prefix, followed by the system's reason.
  EXPECT_EQ(response.error().message.rfind(
                "failed to connect to 127.0.0.1:" + std::to_string(port) + ": ", 0),
            0u)
      << response.error().message;
}

// The server answers only after 3s. The first client's 100ms option fires first; the second
// request sets 150ms itself, which overrides the fixture client's 5s, and each message names the
// limit that applied.
TEST_F(HttpClientTest, RequestLimitFromTheOptionsOrTheRequest) {
  auto limited = Client::create([] {
                   ClientOptions options = short_limits();
                   options.request_timeout = 100ms;
                   return options;
                 }())
                     .value();
  server.set_default_response({.body = "late", .delay = 3s});

  auto by_client = send(limited, post(server.url("/query")));
  ASSERT_FALSE(by_client);
  EXPECT_TRUE(by_client.error().is_timeout());
  EXPECT_EQ(by_client.error().message, "request timed out after 100ms");

  Request request = post(server.url("/query"));
  request.timeout = 150ms;
  auto by_request = send(std::move(request));
  ASSERT_FALSE(by_request);
  EXPECT_TRUE(by_request.error().is_timeout());
  EXPECT_EQ(by_request.error().message, "request timed out after 150ms");
}

TEST_F(HttpClientTest, ConnectLimitCoversTheTlsHandshake) {
  // A listener that never accepts: the kernel completes TCP, nobody answers TLS.
  boost::asio::io_context ioc;
  // Port 0 picks a free port. The context is never run, so no accept handler exists and the wait
  // lands in the TLS handshake rather than the TCP connect.
  boost::asio::ip::tcp::acceptor silent(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string where = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  ClientOptions options = short_limits();
  options.connect_timeout = 100ms;
  auto tls_client =
      Client::create_trusting_test_ca(test::make_test_certificates().ca_pem, options).value();
  // A timeout naming host and port shows the 100ms connect limit, not the 5s request limit,
  // bounded the handshake.
  auto response = send(tls_client, post("https://" + where + "/query"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is_timeout());
  EXPECT_EQ(response.error().message, "connection to " + where + " timed out after 100ms");
}

TEST_F(HttpClientTest, CancellingTheCallerStopsTheRequestAtOnce) {
  server.set_default_response({.body = "late", .delay = 5s});
  // with_timeout gives up after 100ms; outcome is true only when no result came back, meaning the
  // wait ended on the timeout and not on the 5s-delayed answer.
  auto outcome = rt.block_on(runtime::owned([&]() -> runtime::awaitable<bool> {
    auto sending = client->send(post(server.url("/query")));
    auto result = co_await runtime::with_timeout(100ms, std::move(sending));
    co_return !result.has_value();
  }));
  EXPECT_TRUE(outcome);  // Elapsed: the 5-second answer was not waited for
}

// Each request breaks one rule: CRLF or NUL in a header value, a space in a header name, a
// caller-set Host or Content-Length, a non-HTTP scheme, a space in the method, or a newline in a
// secret header. All must fail as kInvalidRequest.
TEST_F(HttpClientTest, RefusesRequestsThatCannotBeSentSafely) {
  auto with_header = [&](std::string name, std::string value) {
    Request request = post(server.url("/query"));
    request.headers.push_back({std::move(name), std::move(value)});
    return request;
  };
  std::vector<Request> bad;
  bad.push_back(with_header("x-auth-tag", "a\r\nX-Injected: 1"));
  // The explicit length keeps the embedded NUL; the bare literal would stop at it and give just
  // "a".
  bad.push_back(with_header("x-auth-tag", std::string("a\0b", 3)));
  bad.push_back(with_header("bad name", "v"));
  bad.push_back(with_header("Host", "elsewhere"));
  bad.push_back(with_header("Content-Length", "0"));
  bad.push_back(post("ftp://127.0.0.1/"));
  Request bad_method = post(server.url("/query"));
  bad_method.method = "PO ST";
  bad.push_back(std::move(bad_method));
  Request bad_secret = post(server.url("/query"));
  bad_secret.secret_headers.push_back({"api-key", base::SecretString("k\ney")});
  bad.push_back(std::move(bad_secret));
  for (Request& request : bad) {
    auto response = send(std::move(request));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::kInvalidRequest) << response.error().message;
    // The secret value must never be echoed in the error text.
    EXPECT_EQ(response.error().message.find("k\ney"), std::string::npos);
  }
  // No request reached the server, so every rejection happened before sending.
  EXPECT_EQ(server.request_count(), 0u);
}

// Scripts are used in request order: the 100-byte body goes to the client capped at 16 bytes and
// fails as kResponse, and the dropped connection goes to the fixture client and fails as kIo.
TEST_F(HttpClientTest, BrokenOrOversizedAnswersAreErrors) {
  ClientOptions options = short_limits();
  options.max_response_body = 16;
  auto small = Client::create(options).value();
  server.script({.body = std::string(100, 'x')});
  server.script({.drop = true});

  auto large = send(small, post(server.url("/query")));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind, ErrorKind::kResponse);
  EXPECT_EQ(large.error().message, "response body larger than 16 bytes");

  auto dropped = send(post(server.url("/query")));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, ErrorKind::kIo);
  EXPECT_EQ(dropped.error().message, "connection closed before the response was complete");
}

// No shared server: each TLS test builds its own with the certificate names it needs.
class HttpsClientTest : public ::testing::Test {
 protected:
  expected<Response, Error> send(const std::shared_ptr<Client>& client, std::string url) {
    return rt.block_on(client->send(post(std::move(url))));
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
};

// The default test certificate must cover both the loopback address and the name localhost, since
// the trusting client reaches it both ways.
TEST_F(HttpsClientTest, VerifiesTheChainAndTheNameOrAddress) {
  HttpTestServer server({.tls = true});
  server.set_default_response({.body = "secure"});
  auto trusting = Client::create_trusting_test_ca(server.ca_pem(), short_limits()).value();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto response = send(trusting, "https://" + host + ":" + std::to_string(server.port()) + "/q");
    ASSERT_TRUE(response) << host << ": " << response.error().message;
    EXPECT_EQ(response->body, "secure");
  }

  // The system store does not know the test authority.
  auto system_store = Client::create(short_limits()).value();
  // Chain verification fails during the handshake, so it is reported as a connect error.
  auto untrusted = send(system_store, server.url("/q"));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().is_connect());
  EXPECT_NE(untrusted.error().message.find("certificate verify failed"), std::string::npos)
      << untrusted.error().message;
  // Only the two trusted sends produced requests; the rejected handshake sent none.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(HttpsClientTest, RefusesACertificateForAnotherName) {
  HttpTestServer server({.tls = true, .tls_dns_names = {"other.test"}, .tls_ip_addresses = {}});
  auto trusting = Client::create_trusting_test_ca(server.ca_pem(), short_limits()).value();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto response = send(trusting, "https://" + host + ":" + std::to_string(server.port()) + "/q");
    ASSERT_FALSE(response) << host;
    EXPECT_TRUE(response.error().is_connect());
    EXPECT_NE(response.error().message.find("mismatch"), std::string::npos)
        << response.error().message;
  }
  // Name checks also fail in the handshake, so no request arrives.
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace tavrel::http
