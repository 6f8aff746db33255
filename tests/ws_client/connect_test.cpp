// Opening websockets for real: the Node test relay over ws and wss (with a test CA trusted only
// through the test hook), a scripted HTTP server that declines the upgrade, a refused port and
// a name that does not resolve; then reading, pinging, writing from several tasks and closing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "support/http_test_server.hpp"
#include "runtime/kit_fixture.hpp"
#include "support/node_relay.hpp"
#include "support/scripted_relay.hpp"
#include "support/test_ca.hpp"
#include "support/test_trust.hpp"
#include "ws_client/transport.hpp"
#include "ws_test_util.hpp"

namespace tavrel::ws_client {
namespace {

namespace asio = boost::asio;
using runtime::owned;
using test::next_item;
using test::next_text;

class ConnectTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::test::small_runtime()};
};

TEST_F(ConnectTest, DeclinedUpgradeShowsTheStatusAndTheRequestIsThePlainHandshake) {
  struct Case {
    unsigned status;
    const char* text;
  };
  const Case cases[] = {
      {503, "HTTP error: 503 Service Unavailable"},
      {401, "HTTP error: 401 Unauthorized"},
      {404, "HTTP error: 404 Not Found"},
  };
  // On the IPv6 loopback, reached through a bracketed literal.
  test::HttpTestServer server({.address = "::1"});
  const std::string port = std::to_string(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.script({.status = c.status, .close_after = true});
    rt.block_on(owned([&]() -> awaitable<void> {
      auto result = co_await transport::connect_async("ws://[::1]:" + port + "/relay?x=1");
      CO_ASSERT(!result.has_value());
      EXPECT_EQ(result.error().kind(), ErrorKind::kHttp);
      EXPECT_EQ(result.error().http_status(), c.status);
      EXPECT_EQ(result.error().text(), c.text);
    }));
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& request = requests.back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/relay?x=1");
  ASSERT_NE(request.header("Host"), nullptr);
  EXPECT_EQ(*request.header("Host"), "[::1]:" + port);
  ASSERT_NE(request.header("Sec-WebSocket-Version"), nullptr);
  EXPECT_EQ(*request.header("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(request.header("User-Agent"), nullptr);
  EXPECT_EQ(request.header("Sec-WebSocket-Protocol"), nullptr);
}

TEST_F(ConnectTest, RefusedConnectionIsAnIoErrorThatIsNotANameFailure) {
  rt.block_on(owned([&]() -> awaitable<void> {
    const std::string url = "ws://127.0.0.1:" + std::to_string(test::unused_local_port());
    auto result = co_await transport::connect_async(url);
    CO_ASSERT(!result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::kIo);
    EXPECT_TRUE(result.error().io_code() == std::errc::connection_refused);
    EXPECT_FALSE(result.error().is_name_resolution());
    EXPECT_EQ(result.error().text().find("failed to lookup address"), std::string::npos);
  }));
}

// Whatever the resolver says ("Name or service not known", "Temporary failure in name
// resolution", ...), the text carries "failed to lookup address", which the relay client's
// reconnect logic takes for a DNS outage.
TEST_F(ConnectTest, NameThatDoesNotResolveGivesTheLookupFailureText) {
  rt.block_on(owned([&]() -> awaitable<void> {
    auto result = co_await transport::connect_async("wss://relay.host.invalid/");
    CO_ASSERT(!result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::kIo);
    EXPECT_TRUE(result.error().is_name_resolution());
    EXPECT_TRUE(result.error().text().starts_with(
        "I/O error: failed to lookup address information: "))
        << result.error().text();
  }));
}

// --- Against the Node test relay ---------------------------------------------------------------

TEST_F(ConnectTest, PlainWebsocketCarriesTextPingsAndTheClosingHandshake) {
  auto relay = test::NodeRelay::start({});
  ASSERT_TRUE(relay);
  rt.block_on(owned([&]() -> awaitable<void> {
    auto connected = co_await transport::connect_async(relay->url());
    if (!connected) ADD_FAILURE() << connected.error().text();
    CO_ASSERT(connected.has_value());
    EXPECT_EQ(connected->response.status, 101u);
    WebSocket& ws = connected->socket;
    EXPECT_FALSE(ws.is_tls());
    EXPECT_TRUE((co_await next_text(ws)).starts_with("[\"AUTH\",\""));

    CO_ASSERT((co_await ws.send_text(R"(["REQ","early",{}])")).has_value());
    EXPECT_TRUE((co_await next_text(ws)).starts_with(R"(["CLOSED","early","auth-required:)"));

    CO_ASSERT((co_await ws.send_ping("hb")).has_value());
    auto pong = co_await next_item(ws);
    CO_ASSERT(pong && pong->has_value());
    EXPECT_EQ(**pong, (Message{MessageKind::kPong, "hb", {}}));

    const CloseFrame bye{1000, "bye"};
    CO_ASSERT((co_await ws.send_close(bye)).has_value());
    auto close = co_await next_item(ws);
    if (close && !close->has_value()) ADD_FAILURE() << close->error().text();
    CO_ASSERT(close && close->has_value());
    EXPECT_EQ((*close)->kind, MessageKind::kClose);
    EXPECT_EQ((*close)->close.value_or(CloseFrame{}).code, 1000);
    EXPECT_FALSE((co_await next_item(ws)).has_value());  // the end
    auto late = co_await ws.send_text("[]");
    CO_ASSERT(!late.has_value());
    EXPECT_EQ(late.error().kind(), ErrorKind::kAlreadyClosed);
  }));
}

awaitable<bool> send_requests(WebSocketSender sender, std::string prefix, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string frame = R"(["REQ",")" + prefix + std::to_string(i) + R"(",{}])";
    if (!(co_await sender.send_text(frame)).has_value()) co_return false;
  }
  co_return true;
}

// Sends from several tasks at once go through the socket's one writer, each task's in its own
// order; after close_now the items end and sends fail.
TEST_F(ConnectTest, SendsFromManyTasksShareTheOneWriter) {
  auto relay = test::NodeRelay::start({});
  ASSERT_TRUE(relay);
  constexpr int kEach = 40;
  rt.block_on(owned([&]() -> awaitable<void> {
    auto connected = co_await transport::connect_async(relay->url());
    CO_ASSERT(connected.has_value());
    WebSocket& ws = connected->socket;
    (void)co_await next_text(ws);  // the challenge
    auto ex = co_await asio::this_coro::executor;
    auto a = runtime::spawn(ex, send_requests(ws.sender(), "a", kEach));
    auto b = runtime::spawn(ex, send_requests(ws.sender(), "b", kEach));
    int next_a = 0;
    int next_b = 0;
    for (int i = 0; i < 2 * kEach; ++i) {
      const std::string text = co_await next_text(ws);
      // ["CLOSED","a7","auth-required: ..."]
      const auto start = text.find("\",\"") + 3;
      const std::string id = text.substr(start, text.find('"', start) - start);
      int& expected = id[0] == 'a' ? next_a : next_b;
      EXPECT_EQ(id.substr(1), std::to_string(expected)) << text;
      ++expected;
    }
    EXPECT_EQ((co_await a.join()).value, std::optional<bool>(true));
    EXPECT_EQ((co_await b.join()).value, std::optional<bool>(true));

    ws.close_now();
    for (;;) {
      auto item = co_await next_item(ws);
      if (!item) break;
    }
    auto late = co_await ws.send_text("[]");
    CO_ASSERT(!late.has_value());
    EXPECT_EQ(late.error().kind(), ErrorKind::kAlreadyClosed);
  }));
}

TEST_F(ConnectTest, RelayThatDiesEndsTheStreamWithAnError) {
  auto relay = test::NodeRelay::start({});
  ASSERT_TRUE(relay);
  rt.block_on(owned([&]() -> awaitable<void> {
    auto connected = co_await transport::connect_async(relay->url());
    CO_ASSERT(connected.has_value());
    WebSocket& ws = connected->socket;
    (void)co_await next_text(ws);
    relay->kill();
    auto item = co_await next_item(ws);
    CO_ASSERT(item.has_value());
    CO_ASSERT(!item->has_value());
    EXPECT_NE(item->error().kind(), ErrorKind::kConnectionClosed) << item->error().text();
    EXPECT_FALSE((co_await next_item(ws)).has_value());
  }));
}

// The next item that is not a ping notice; the pings with `payload` skipped are counted.
awaitable<Message> next_data(WebSocket& ws, std::string_view payload, std::size_t* pings) {
  for (;;) {
    auto item = co_await next_item(ws);
    CO_ASSERT(item.has_value());
    if (!item->has_value()) {
      ADD_FAILURE() << "error instead of a message: " << item->error().text();
      CO_ASSERT(false);
    }
    Message& m = **item;
    if (m.kind == MessageKind::kPing && m.data == payload) ++*pings;
    if (m.kind != MessageKind::kPing) co_return std::move(m);
  }
}

// A message longer than the limit is read away instead of ending the connection: the owner gets
// one notice with its length, and the messages after it arrive on the same connection, whatever
// the message's type, length or framing (pings between its fragments are still answered and
// reported). A message of the limit's length, also one in fragments, is kept whole; more
// notices than the reader has credits for do not stall it.
TEST_F(ConnectTest, AMessageLongerThanTheLimitIsDroppedByItsSizeAndTheConnectionGoesOn) {
  constexpr std::size_t kLimit = ws_client::kMaxMessageBytes;
  constexpr std::size_t kHuge = 20 * 1024 * 1024;
  constexpr std::size_t kFragment = 100 * 1024;
  constexpr std::size_t kMany = ws_client::kIncomingCapacity + 8;
  const std::string kept_in_fragments = [] {
    std::string text(kLimit, 'x');
    for (std::size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('a' + i % 26);
    return text;
  }();
  test::ScriptedRelay relay([&](test::RelayPeer& peer) {
    peer.send_text(std::string(kLimit, 'a'));
    peer.send_text(std::string(kLimit + 1, 'b'));
    peer.send_text("after one byte too many");
    peer.send_binary(std::string(kHuge, 'c'));
    peer.send_text("after a huge binary message");
    peer.send_text_in_fragments(kept_in_fragments, kFragment, "");
    peer.send_text_in_fragments(std::string(2 * kLimit, 'd'), kFragment, "mid");
    peer.send_text("after fragments");
    for (std::size_t i = 0; i < kMany; ++i) peer.send_binary(std::string(kLimit + 1, 'e'));
    peer.send_text("after many");
    peer.hold();
  });
  const auto dropped = [](std::uint64_t bytes) {
    Message m;
    m.kind = MessageKind::kOversized;
    m.dropped_bytes = bytes;
    return m;
  };
  std::vector<Message> expected = {
      Message::text(std::string(kLimit, 'a')),
      dropped(kLimit + 1),
      Message::text("after one byte too many"),
      dropped(kHuge),
      Message::text("after a huge binary message"),
      Message::text(kept_in_fragments),
      dropped(2 * kLimit),
      Message::text("after fragments"),
  };
  expected.insert(expected.end(), kMany, dropped(kLimit + 1));
  expected.push_back(Message::text("after many"));
  // Then, on the same connection, the answer to a ping of ours.
  expected.push_back(Message{MessageKind::kPong, "still", {}});

  std::vector<Message> got;
  std::size_t pings = 0;
  rt.block_on(owned([&]() -> awaitable<void> {
    auto connected = co_await transport::connect_async(relay.url());
    CO_ASSERT(connected.has_value());
    WebSocket& ws = connected->socket;
    while (got.size() + 1 < expected.size()) {
      Message m = co_await next_data(ws, "mid", &pings);
      got.push_back(std::move(m));
    }
    auto sent = co_await ws.send_ping("still");
    CO_ASSERT(sent.has_value());
    Message pong = co_await next_data(ws, "mid", &pings);
    got.push_back(std::move(pong));
  }));
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i] == expected[i])
        << "item " << i << ": kind " << static_cast<int>(got[i].kind) << ", " << got[i].data.size()
        << " bytes, " << got[i].dropped_bytes << " dropped";
  }
  EXPECT_EQ(pings, (2 * kLimit + kFragment - 1) / kFragment - 1);
  EXPECT_EQ(relay.connections_accepted(), 1u);
}

TEST_F(ConnectTest, TlsRelayIsTrustedOnlyThroughTheTestHook) {
  const auto certs = test::make_test_certificates();
  test::NodeRelayOptions options;
  options.tls = certs;
  auto relay = test::NodeRelay::start(options);
  ASSERT_TRUE(relay);
  const std::string by_name = "wss://localhost:" + std::to_string(relay->port()) + "/";
  rt.block_on(owned([&]() -> awaitable<void> {
    // Only the built-in public roots: the test CA is unknown.
    auto refused = co_await transport::connect_async(relay->url());
    CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::kIo);
    EXPECT_EQ(refused.error().tls_failure(), TlsFailure::kInvalidCertificate);
    EXPECT_NE(refused.error().text().find("certificate"), std::string::npos)
        << refused.error().text();

    test::ScopedTrust trust(certs.ca_pem);
    // By IP address and by host name (server name indication and name check).
    for (const std::string& url : {relay->url(), by_name}) {
      auto connected = co_await transport::connect_async(url);
      if (!connected) ADD_FAILURE() << url << ": " << connected.error().text();
      CO_ASSERT(connected.has_value());
      EXPECT_TRUE(connected->socket.is_tls());
      EXPECT_EQ(connected->response.status, 101u);
      EXPECT_TRUE((co_await next_text(connected->socket)).starts_with("[\"AUTH\",\""));
    }
  }));
}

// A certificate for other names than the one connected to is refused even with the CA trusted.
TEST_F(ConnectTest, CertificateForAnotherAddressIsRefused) {
  const auto certs = test::make_test_certificates();
  test::NodeRelayOptions options;
  options.tls = certs;
  options.flags = {"--host", "127.0.0.2"};  // a loopback address the certificate does not name
  auto relay = test::NodeRelay::start(options);
  ASSERT_TRUE(relay);
  test::ScopedTrust trust(certs.ca_pem);
  rt.block_on(owned([&]() -> awaitable<void> {
    auto result =
        co_await transport::connect_async("wss://127.0.0.2:" + std::to_string(relay->port()));
    CO_ASSERT(!result.has_value());
    EXPECT_EQ(result.error().tls_failure(), TlsFailure::kInvalidCertificate)
        << result.error().text();
  }));
}

}  // namespace
}  // namespace tavrel::ws_client
