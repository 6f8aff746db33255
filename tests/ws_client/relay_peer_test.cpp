// The Node test relay itself, driven through our websocket and events signed by our Nostr layer:
// NIP-42 over ws and wss, its refusals, NIP-01 subscriptions and forwarding, the store kept
// across a kill and restart, the HTTP side, and the misbehaviour flags. Other tests (the relay
// client's) rely on every one of these.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/nip98.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/kit_fixture.hpp"
#include "support/node_relay.hpp"
#include "support/test_ca.hpp"
#include "support/test_trust.hpp"
#include "ws_client/transport.hpp"
#include "ws_test_util.hpp"

namespace tavrel::ws_client {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using runtime::owned;
using test::next_item;
using test::next_text;

// Turns a signing failure into an exception, so the helpers below return an Event directly.
nostr::Event sign(const nostr::Keys& keys, nostr::EventTemplate t) {
  auto event = nostr::sign_event(std::move(t), keys);
  if (!event) throw std::runtime_error(event.error().message);
  return std::move(*event);
}

// Builds a NIP-42 answer with challenge and relay tags; `kind` exists so a test can build one with
// the wrong kind.
nostr::Event auth_event(const nostr::Keys& keys, const std::string& challenge,
                        const std::string& relay_url, std::uint16_t kind = 22242) {
  nostr::EventTemplate t;
  t.kind = kind;
  t.tags = {nostr::Tag{"challenge", challenge}, nostr::Tag{"relay", relay_url}};
  return sign(keys, std::move(t));
}

nostr::Event note(const nostr::Keys& keys, std::string content, std::uint64_t created_at = 0) {
  nostr::EventTemplate t;
  t.kind = 1;
  t.content = std::move(content);
  // Zero leaves the template's own timestamp; fixed times let tests decide which event is newer.
  if (created_at != 0) t.created_at = created_at;
  return sign(keys, std::move(t));
}

// Gives e.g. ["EVENT",{...}] or ["AUTH",{...}].
std::string frame(const char* type, const nostr::Event& event) {
  return json::array({type, event.to_json_value()}).dump();
}

// Throws on a text frame that is not JSON.
awaitable<json> next_frame(WebSocket& ws) { co_return json::parse(co_await next_text(ws)); }

// Reads the challenge, answers it, and returns the relay's OK frame.
awaitable<json> answer_challenge(WebSocket& ws, const nostr::Keys& keys, std::string relay_url) {
  const json challenge = co_await next_frame(ws);
  CO_ASSERT(challenge.at(0) == "AUTH");
  // The relay tag names the URL this socket was opened with, which is what the relay checks.
  const auto event = auth_event(keys, challenge.at(1).get<std::string>(), relay_url);
  CO_ASSERT((co_await ws.send_text(frame("AUTH", event))).has_value());
  co_return co_await next_frame(ws);
}

awaitable<WebSocket> open(std::string url) {
  auto connected = co_await transport::connect_async(url);
  // Reports the URL and the error text before the assertion ends the coroutine, so the failure
  // shows why.
  if (!connected) ADD_FAILURE() << url << ": " << connected.error().text();
  CO_ASSERT(connected.has_value());
  co_return std::move(connected->socket);
}

awaitable<WebSocket> open_authenticated(std::string url, const nostr::Keys& keys) {
  WebSocket ws = co_await open(url);
  const json ok = co_await answer_challenge(ws, keys, url);
  // Index 2 of an OK frame is the accepted flag.
  CO_ASSERT(ok.at(0) == "OK" && ok.at(2) == true);
  co_return ws;
}

// The stored events a REQ gives, in the order sent, up to its EOSE.
awaitable<std::vector<json>> request(WebSocket& ws, std::string sub, json filter) {
  const std::string req = json::array({"REQ", sub, filter}).dump();
  CO_ASSERT((co_await ws.send_text(req)).has_value());
  std::vector<json> events;
  for (;;) {
    const json f = co_await next_frame(ws);
    // Any frame other than EVENT for this subscription before EOSE fails the test, so a CLOSED or
    // NOTICE here cannot be mistaken for an empty result.
    if (f.at(0) == "EOSE") break;
    CO_ASSERT(f.at(0) == "EVENT" && f.at(1) == sub);
    events.push_back(f.at(2));
  }
  co_return events;
}

// One HTTP/1.1 POST over plain TCP; the status and body of the answer.
awaitable<std::pair<unsigned, std::string>> http_post(std::uint16_t port, std::string path,
                                                      std::string body,
                                                      std::string authorization) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  co_await socket.async_connect(server, asio::use_awaitable);
  // "Connection: close" makes the server end the connection after its answer, which is what lets
  // the read below stop.
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n";
  // An empty `authorization` sends no header at all, for the unsigned case.
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  request += "\r\n" + body;
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  // Reads until the server closes; as_tuple keeps the end-of-stream error from throwing, so
  // `answer` is whatever arrived.
  std::string answer;
  (void)co_await asio::async_read(socket, asio::dynamic_buffer(answer),
                                  asio::as_tuple(asio::use_awaitable));
  const auto head_end = answer.find("\r\n\r\n");
  CO_ASSERT(answer.starts_with("HTTP/1.1 ") && head_end != std::string::npos);
  // The status is the three characters after "HTTP/1.1 ", e.g. "HTTP/1.1 401 Unauthorized" gives
  // 401; the body starts after the blank line.
  co_return std::pair{static_cast<unsigned>(std::stoul(answer.substr(9, 3))),
                      answer.substr(head_end + 4)};
}

std::string nip98(const nostr::Keys& keys, const std::string& url, const std::string& body) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            body.size());
  // The template is bound to this URL, the POST method and the body, so a header made for /count
  // is refused on /query.
  auto t = nostr::nip98::http_auth_template(url, "POST", "test-nonce", bytes);
  return nostr::nip98::authorization_header_value(sign(keys, std::move(t)));
}

class RelayPeerTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::test::small_runtime()};
  nostr::Keys keys = nostr::Keys::generate();
};

TEST_F(RelayPeerTest, AuthIsAcceptedOverWsAndWssThenEventsAndSubscriptionsWork) {
  const auto certs = test::make_test_certificates();
  // One trust object for both rounds; only the wss round needs it.
  test::ScopedTrust trust(certs.ca_pem);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    test::NodeRelayOptions options;
    if (tls) options.tls = certs;
    auto relay = test::NodeRelay::start(options);
    ASSERT_TRUE(relay);
    rt.block_on(owned([&]() -> awaitable<void> {
      WebSocket ws = co_await open(relay->url());
      // Refused before authentication.
      const auto early = note(keys, "too early");
      // The event is sent before the challenge is read, so the challenge arrives first and the
      // refusal second.
      CO_ASSERT((co_await ws.send_text(frame("EVENT", early))).has_value());
      const json refused = co_await next_frame(ws);
      EXPECT_EQ(refused.at(0), "AUTH");  // the challenge comes first
      const json not_yet = co_await next_frame(ws);
      EXPECT_EQ(not_yet.at(0), "OK");
      EXPECT_EQ(not_yet.at(2), false);
      EXPECT_TRUE(not_yet.at(3).get<std::string>().starts_with("auth-required:"));

      const auto auth = auth_event(keys, refused.at(1).get<std::string>(), relay->url());
      CO_ASSERT((co_await ws.send_text(frame("AUTH", auth))).has_value());
      const json ok = co_await next_frame(ws);
      // An accepted AUTH is answered by an OK with the event's id and an empty message.
      EXPECT_EQ(ok, json::array({"OK", auth.id.to_hex(), true, ""}));

      const auto posted = note(keys, "hello");
      CO_ASSERT((co_await ws.send_text(frame("EVENT", posted))).has_value());
      const json accepted = co_await next_frame(ws);
      EXPECT_EQ(accepted, json::array({"OK", posted.id.to_hex(), true, ""}));
      // The same event again must be refused as a duplicate rather than stored twice.
      CO_ASSERT((co_await ws.send_text(frame("EVENT", posted))).has_value());
      const json again = co_await next_frame(ws);
      EXPECT_TRUE(again.at(3).get<std::string>().starts_with("duplicate:"));

      const json filter = {{"kinds", {1}}};
      // Exactly one stored note proves the duplicate was not kept.
      const auto stored = co_await request(ws, "s1", filter);
      CO_ASSERT(stored.size() == 1);
      EXPECT_EQ(stored[0].at("id"), posted.id.to_hex());
    }));
  }
}

TEST_F(RelayPeerTest, FaultyAuthEventsAreRefused) {
  auto relay = test::NodeRelay::start({});
  ASSERT_TRUE(relay);
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"wrong challenge", "invalid: challenge tag does not match"},
      {"wrong relay", "invalid: relay tag does not name this relay"},
      {"wrong kind", "invalid: auth event must have kind 22242"},
      {"bad signature", "invalid: auth event id or signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt.block_on(owned([&]() -> awaitable<void> {
      WebSocket ws = co_await open(relay->url());
      std::string challenge = (co_await next_frame(ws)).at(1).get<std::string>();
      std::string url = relay->url();
      // Each case changes exactly one part of an otherwise valid answer.
      std::uint16_t kind = 22242;
      const std::string name = c.name;
      if (name == "wrong challenge") challenge += "x";
      if (name == "wrong relay") url = "ws://127.0.0.1:1";
      if (name == "wrong kind") kind = 22241;
      json event = auth_event(keys, challenge, url, kind).to_json_value();
      if (name == "bad signature") {
        std::string sig = event.at("sig");
        // Changing the first hex digit keeps the signature well-formed but makes it fail to
        // verify; the id stays the same, so the OK frame still names it.
        sig[0] = sig[0] == '0' ? '1' : '0';
        event["sig"] = sig;
      }
      const std::string auth_frame = json::array({"AUTH", event}).dump();
      CO_ASSERT((co_await ws.send_text(auth_frame)).has_value());
      const json ok = co_await next_frame(ws);
      // The refusal text must match exactly, per case.
      EXPECT_EQ(ok, json::array({"OK", event.at("id"), false, c.message}));
    }));
  }
}

TEST_F(RelayPeerTest, LiveEventsReachMatchingSubscriptionsOfOtherConnections) {
  auto relay = test::NodeRelay::start({});
  ASSERT_TRUE(relay);
  rt.block_on(owned([&]() -> awaitable<void> {
    WebSocket reader = co_await open_authenticated(relay->url(), keys);
    // The writer uses other keys, so the event reaches the reader only by forwarding between
    // connections.
    WebSocket writer = co_await open_authenticated(relay->url(), nostr::Keys::generate());
    const json filter = {{"kinds", {1}}};
    // The empty result ends with EOSE, after which the subscription stays open for live events.
    const auto none = co_await request(reader, "ch-live", filter);
    EXPECT_TRUE(none.empty());
    const auto posted = note(keys, "live");
    CO_ASSERT((co_await writer.send_text(frame("EVENT", posted))).has_value());
    const json got = co_await next_frame(reader);
    EXPECT_EQ(got.at(0), "EVENT");
    EXPECT_EQ(got.at(1), "ch-live");
    EXPECT_EQ(got.at(2).at("id"), posted.id.to_hex());
  }));
}

TEST_F(RelayPeerTest, StoredEventsSurviveAKillAndAreServedOverHttp) {
  auto relay = test::NodeRelay::start({});
  ASSERT_TRUE(relay);
  // Two fixed timestamps 100 s apart make `second` the newer one.
  const auto first = note(keys, "one", 1'700'000'000);
  const auto second = note(keys, "two", 1'700'000'100);
  rt.block_on(owned([&]() -> awaitable<void> {
    WebSocket ws = co_await open_authenticated(relay->url(), keys);
    for (const auto* e : {&first, &second}) {
      CO_ASSERT((co_await ws.send_text(frame("EVENT", *e))).has_value());
      EXPECT_EQ((co_await next_frame(ws)).at(2), true);
    }
  }));
  // The port is saved to check that the restart listens on the same one, so the old URL still
  // works.
  const std::uint16_t port = relay->port();
  relay->kill();
  ASSERT_TRUE(relay->restart());
  EXPECT_EQ(relay->port(), port);
  rt.block_on(owned([&]() -> awaitable<void> {
    WebSocket ws = co_await open_authenticated(relay->url(), keys);
    // "limit": 1 keeps only the newest stored note.
    const json newest = {{"kinds", {1}}, {"limit", 1}};
    const auto stored = co_await request(ws, "after", newest);
    CO_ASSERT(stored.size() == 1);
    EXPECT_EQ(stored[0].at("id"), second.id.to_hex());  // newest first

    // The HTTP body is a JSON array of filters, the same filter as the REQ.
    const std::string body = json::array({json{{"kinds", {1}}}}).dump();
    const auto query_url = relay->http_url() + "/query";
    auto [status, answer] = co_await http_post(port, "/query", body, nip98(keys, query_url, body));
    EXPECT_EQ(status, 200u);
    const json found = json::parse(answer);
    CO_ASSERT(found.is_array() && found.size() == 2);
    // HTTP answers also list the newest first.
    EXPECT_EQ(found[0].at("id"), second.id.to_hex());
    EXPECT_EQ(found[1].at("id"), first.id.to_hex());

    const auto count_url = relay->http_url() + "/count";
    auto counted = co_await http_post(port, "/count", body, nip98(keys, count_url, body));
    EXPECT_EQ(counted.first, 200u);
    EXPECT_EQ(json::parse(counted.second), json({{"count", 2}}));

    // No Authorization header: refused with 401.
    auto unsigned_request = co_await http_post(port, "/query", body, "");
    EXPECT_EQ(unsigned_request.first, 401u);
    // Signed for another path: refused too.
    auto wrong_url = co_await http_post(port, "/query", body, nip98(keys, count_url, body));
    EXPECT_EQ(wrong_url.first, 401u);
  }));
}

// More stored events than the socket lets wait unread: all of them arrive, in order.
TEST_F(RelayPeerTest, ManyEventsArriveInOrderThroughTheReaderTask) {
  // Three times the socket's incoming capacity, so the reader task must keep draining while
  // `request` consumes.
  constexpr std::size_t kEvents = 3 * kIncomingCapacity;
  test::TempDir dir("tavrel-relay");
  std::vector<std::string> ids;
  {
    std::ofstream store(dir / "events.jsonl");
    for (std::size_t i = 0; i < kEvents; ++i) {
      // Timestamps fall as `i` rises, so event 0 is the newest; with newest-first order the frames
      // must match `ids` in index order.
      const auto e = note(keys, "n" + std::to_string(i), 1'700'000'000 + kEvents - i);
      store << e.as_json() << "\n";
      ids.push_back(e.id.to_hex());
    }
  }
  test::NodeRelayOptions options;
  // The relay loads its store from this file at start, with no events sent over the socket.
  options.store = dir / "events.jsonl";
  auto relay = test::NodeRelay::start(options);
  ASSERT_TRUE(relay);
  rt.block_on(owned([&]() -> awaitable<void> {
    WebSocket ws = co_await open_authenticated(relay->url(), keys);
    // An empty filter matches every stored event.
    const auto stored = co_await request(ws, "all", json::object());
    CO_ASSERT(stored.size() == kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) EXPECT_EQ(stored[i].at("id"), ids[i]) << i;
  }));
}

TEST_F(RelayPeerTest, MisbehaviourFlags) {
  // No challenge: the first frame is the refusal of our request.
  auto silent = test::NodeRelay::start({.flags = {"--no-challenge"}});
  ASSERT_TRUE(silent);
  // No pong: the answer to a request that follows a ping comes without a pong before it.
  auto deaf = test::NodeRelay::start({.flags = {"--no-pong"}});
  ASSERT_TRUE(deaf);
  rt.block_on(owned([&]() -> awaitable<void> {
    WebSocket ws = co_await open(silent->url());
    CO_ASSERT((co_await ws.send_text(R"(["REQ","x",{}])")).has_value());
    // With no challenge, the first frame is the CLOSED answer to the REQ.
    EXPECT_EQ((co_await next_frame(ws)).at(0), "CLOSED");

    WebSocket quiet = co_await open(deaf->url());
    EXPECT_EQ((co_await next_frame(quiet)).at(0), "AUTH");
    // Ping, then REQ: if the relay answered pings, a pong would come before the text answer.
    CO_ASSERT((co_await quiet.send_ping("p")).has_value());
    CO_ASSERT((co_await quiet.send_text(R"(["REQ","x",{}])")).has_value());
    auto item = co_await next_item(quiet);
    CO_ASSERT(item && item->has_value());
    EXPECT_EQ((*item)->kind, MessageKind::kText);
  }));
}

}  // namespace
}  // namespace tavrel::ws_client
