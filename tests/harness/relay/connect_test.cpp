// Connecting and authenticating against local relays: a scripted websocket relay for the
// handshake's reading rules and outcomes, a scripted HTTP server and unreachable addresses for
// the transport failures and their retry classes, and the Node NIP-42 test relay (over ws and
// wss) for an authentication that a real relay verifies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "relay/connection.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/time.hpp"
#include "support/http_test_server.hpp"
#include "support/node_relay.hpp"
#include "support/scripted_relay.hpp"
#include "support/test_ca.hpp"
#include "support/test_trust.hpp"
#include "ws_client/transport.hpp"

namespace tavrel::relay {
namespace {

using namespace std::chrono_literals;
using runtime::owned;

// Short limits, for the cases where a wait has to run out; the others keep the real ones, so a
// loaded machine cannot turn a slow answer into a time-out.
ConnectLimits short_limits() {
  // Default ConnectLimits keep the real waits. These shorter ones let the cases that wait for a
  // challenge or an acknowledgement that never comes end after 300 ms.
  ConnectLimits limits;
  limits.open = 3s;
  limits.challenge = 300ms;
  limits.ack = 300ms;
  limits.send = 2s;
  return limits;
}

std::shared_ptr<const nostr::Keys> test_keys() {
  // One key pair serves the whole test binary, so an AUTH event's pubkey can be compared with
  // test_keys()->public_key() in any test.
  static const auto keys = std::make_shared<const nostr::Keys>(nostr::Keys::generate());
  return keys;
}

nostr::Event channel_event(std::string content) {
  // The event is signed by its own fixed author with kind 9 and a fixed created_at. value() would
  // throw if signing failed.
  static const nostr::Keys author = nostr::Keys::generate();
  nostr::EventTemplate t{9, std::move(content), {}, 1'700'000'000};
  return nostr::sign_event(std::move(t), author).value();
}

std::string ok_frame(std::string_view id, bool accepted, std::string_view message) {
  // Builds an OK frame for any id, so scripts can send OKs that do or do not match the AUTH event.
  return nlohmann::json::array({"OK", id, accepted, message}).dump();
}

// The event of a client's AUTH frame, checked for form and signature.
nostr::Event auth_event_of(const std::optional<std::string>& frame) {
  // Failures are recorded with EXPECT and a default Event is returned, so the relay script can
  // carry on rather than stop mid-way.
  EXPECT_TRUE(frame.has_value());
  if (!frame) return {};
  // nlohmann's parse throws if the frame is not JSON.
  const auto json = nlohmann::json::parse(*frame);
  EXPECT_EQ(json.at(0), "AUTH");
  auto event = nostr::Event::from_json_value(json.at(1));
  EXPECT_TRUE(event.has_value());
  if (!event) return {};
  EXPECT_TRUE(nostr::has_valid_id(*event));
  EXPECT_TRUE(nostr::has_valid_signature(*event));
  return *event;
}

class Connect : public ::testing::Test {
 protected:
  // Runs do_connect with the shared test keys to completion on the fixture's runtime. tag is the
  // optional attestation tag that gets appended to the AUTH event.
  expected<AuthenticatedConnection, RelayError> connect(std::string url,
                                                        std::optional<nostr::Tag> tag = {},
                                                        ConnectLimits limits = {}) {
    // Wrapped in an optional: a task's value must be default-constructible.
    using Result = std::optional<expected<AuthenticatedConnection, RelayError>>;
    // block_on yields the task's optional, which the co_return fills before it is dereferenced.
    return *rt.block_on(owned([&]() -> runtime::awaitable<Result> {
      co_return co_await do_connect(url, tag, test_keys(), limits);
    }));
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
};

TEST_F(Connect, FramesBeforeAndDuringTheHandshakeAreKeptInOrder) {
  const nostr::Event e1 = channel_event("one");
  std::vector<std::string> pongs;
  nostr::Event auth;
  // The script runs on the relay's side. It sends traffic before the challenge, reads the client's
  // AUTH, then sends more traffic before the OK.
  tavrel::test::ScriptedRelay relay([&](tavrel::test::RelayPeer& peer) {
    peer.send_text(R"(["EVENT","ch-x",)" + e1.as_json() + "]");
    peer.send_text(R"(["NOTICE","hello"])");
    peer.send_binary("ignored");
    peer.send_ping("p1");
    peer.send_text(R"(["EOSE","ch-x"])");
    peer.send_text(R"(["AUTH","challenge-1"])");
    // Blocks until the client answers the first challenge.
    auth = auth_event_of(peer.read_text());
    pongs = peer.pongs();
    peer.send_text(R"(["NOTICE","between"])");
    peer.send_text(R"(["AUTH","challenge-2"])");  // a second challenge waits in the buffer
    peer.send_pong("unasked");
    // The OK naming the AUTH event's id ends the handshake. The unasked pong sent just before it
    // is dropped.
    peer.send_text(ok_frame(auth.id.to_hex(), true, ""));
    // hold keeps the connection open, so the client sees no close after the OK.
    peer.hold();
  });

  auto connected = connect(relay.url());
  ASSERT_TRUE(connected) << connected.error().to_string();
  const HandshakeBuffer& buffer = connected->handshake_buffer;
  // The five entries are EVENT, NOTICE "hello", EOSE, NOTICE "between" and the second AUTH. The
  // binary frame, ping and pong are not buffered, and the first AUTH was consumed.
  ASSERT_EQ(buffer.size(), 5u);
  ASSERT_NE(buffer[0].get<RelayMessage::Event>(), nullptr);
  EXPECT_EQ(buffer[0].get<RelayMessage::Event>()->event.id, e1.id);
  EXPECT_EQ(buffer[1].get<RelayMessage::Notice>()->message, "hello");
  EXPECT_EQ(buffer[2].get<RelayMessage::Eose>()->subscription_id, "ch-x");
  EXPECT_EQ(buffer[3].get<RelayMessage::Notice>()->message, "between");
  ASSERT_NE(buffer[4].get<RelayMessage::Auth>(), nullptr);
  EXPECT_EQ(buffer[4].get<RelayMessage::Auth>()->challenge, "challenge-2");

  // The ping was answered with its payload, and the answer names the first challenge.
  EXPECT_EQ(pongs, (std::vector<std::string>{"p1"}));
  EXPECT_EQ(auth.kind, kAuthEventKind);
  EXPECT_EQ(auth.pubkey, test_keys()->public_key());
  // Without an attestation tag, the challenge tag comes first and the relay URL second.
  EXPECT_EQ(auth.tags,
            (std::vector<nostr::Tag>{{"challenge", "challenge-1"}, {"relay", relay.url()}}));
}

TEST_F(Connect, AnOkThatArrivedBeforeTheAnswerIsTheAcknowledgement) {
  tavrel::test::ScriptedRelay relay([&](tavrel::test::RelayPeer& peer) {
    peer.send_text(R"(["NOTICE","first"])");
    peer.send_text(ok_frame(std::string(64, '0'), true, "early"));  // some other event id
    peer.send_text(ok_frame(std::string(64, '1'), false, "second"));
    // The challenge arrives after both OKs. The first buffered OK is taken as the acknowledgement
    // even though its id, 64 zeros, is not the AUTH event's.
    peer.send_text(R"(["AUTH","c"])");
    peer.hold();
  });
  auto connected = connect(relay.url());
  ASSERT_TRUE(connected) << connected.error().to_string();
  // The first OK was taken; the later one stays for the inbound handler.
  ASSERT_EQ(connected->handshake_buffer.size(), 2u);
  EXPECT_EQ(connected->handshake_buffer[0].get<RelayMessage::Notice>()->message, "first");
  EXPECT_EQ(connected->handshake_buffer[1].get<RelayMessage::Ok>()->message, "second");
}

TEST_F(Connect, TheAttestationTagIsAppendedLastAndTheFrameIsWrittenWithSortedMembers) {
  // An attestation tag with four values, which must come through unchanged.
  const nostr::Tag attestation{"auth", std::string(64, 'a'), "kind=9", std::string(128, 'b')};
  std::optional<std::string> frame;
  tavrel::test::ScriptedRelay relay([&](tavrel::test::RelayPeer& peer) {
    peer.send_text(R"(["AUTH","chal"])");
    frame = peer.read_text();
    peer.send_text(ok_frame("x", true, ""));
    peer.hold();
  });
  auto connected = connect(relay.url(), attestation);
  ASSERT_TRUE(connected) << connected.error().to_string();
  const nostr::Event auth = auth_event_of(frame);
  EXPECT_EQ(auth.tags,
            (std::vector<nostr::Tag>{{"relay", relay.url()}, {"challenge", "chal"}, attestation}));
  ASSERT_TRUE(frame);
  // The event's members are written in sorted order (content, created_at, …, pubkey, sig, tags),
  // and the two EXPECT_GT checks test the last three.
  EXPECT_TRUE(frame->starts_with(R"(["AUTH",{"content":"","created_at":)")) << *frame;
  const auto tags_at = frame->find(R"(,"tags":[)");
  EXPECT_GT(tags_at, frame->find(R"(,"sig":")"));
  EXPECT_GT(frame->find(R"(,"sig":")"), frame->find(R"(,"pubkey":")"));
}

// Outcomes of the handshake, each with its error and whether the first connection retries.
TEST_F(Connect, HandshakeFailuresAndTheirRetryClass) {
  // Each case's script decides what the relay does. text and terminal hold the expected display
  // text and the expected result of is_terminal_connect_error.
  struct Case {
    const char* name;
    std::function<void(tavrel::test::RelayPeer&)> script;
    std::string text;  // the error's display text (a prefix when it ends with "…")
    bool terminal;
  };
  // Builds a script that answers the AUTH with a refusing OK carrying the given message.
  auto answer_with = [](std::string message) {
    return [message](tavrel::test::RelayPeer& peer) {
      peer.send_text(R"(["AUTH","c"])");
      const nostr::Event auth = auth_event_of(peer.read_text());
      peer.send_text(ok_frame(auth.id.to_hex(), false, message));
      peer.hold();
    };
  };
  // The refusal message sets the class: "restricted:" and an empty message are terminal, while
  // "error:", even after leading whitespace, is retried.
  const Case cases[] = {
      {"no challenge", [](tavrel::test::RelayPeer& peer) { peer.hold(); },
       "No auth challenge received", false},
      {"restricted", answer_with("restricted: not on the list"),
       "Auth failed: restricted: not on the list", true},
      {"error class", answer_with("error: database busy"), "Auth failed: error: database busy",
       false},
      {"error class after spaces", answer_with(" \t error: busy"), "Auth failed:  \t error: busy",
       false},
      {"empty message", answer_with(""), "Auth failed: ", true},
      {"no acknowledgement",
       [](tavrel::test::RelayPeer& peer) {
         peer.send_text(R"(["AUTH","c"])");
         peer.hold();
       },
       "Timeout", false},
      {"not JSON",
       [](tavrel::test::RelayPeer& peer) {
         peer.send_text("hello");
         peer.hold();
       },
       "JSON error: …", true},
      {"unknown type",
       [](tavrel::test::RelayPeer& peer) {
         peer.send_text(R"(["COUNT","x"])");
         peer.hold();
       },
       "Unexpected message: unknown message type: COUNT", true},
      {"close frame",
       [](tavrel::test::RelayPeer& peer) {
         peer.send_text(R"(["NOTICE","bye"])");
         peer.send_close();
       },
       "Connection closed", false},
      {"close frame while waiting for the OK",
       [](tavrel::test::RelayPeer& peer) {
         peer.send_text(R"(["AUTH","c"])");
         peer.read_text();
         peer.send_close();
       },
       "Connection closed", false},
      {"dropped without a close frame", [](tavrel::test::RelayPeer&) {}, "WebSocket error: …",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrel::test::ScriptedRelay relay(c.script);
    // Only the two cases that wait for something that never arrives get the short limits.
    const bool runs_out = c.text == "No auth challenge received" || c.text == "Timeout";
    auto connected = connect(relay.url(), {}, runs_out ? short_limits() : ConnectLimits{});
    ASSERT_FALSE(connected);
    const std::string text = connected.error().to_string();
    if (c.text.ends_with("…")) {
      // "…" takes three bytes in UTF-8, so size() - 3 strips it and leaves the prefix, for example
      // "JSON error: ".
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(is_terminal_connect_error(connected.error()), c.terminal) << text;
  }
}

// Failures before any relay message: the transport's, with the first connection's retry rule.
TEST_F(Connect, TransportFailuresAndTheirRetryClass) {
  struct Case {
    const char* name;
    unsigned upgrade_status;  // 0: no HTTP server
    bool tls;
    std::string url;  // used when there is no server
    std::string text_part;
    bool terminal;
  };
  // The upgrade answers 503 and 429 are retried, while 401 and 404 are terminal. A TLS server
  // whose certificate is not trusted gives a terminal I/O error.
  const Case cases[] = {
      {"upgrade 503", 503, false, "", "HTTP error: 503", false},
      {"upgrade 429", 429, false, "", "HTTP error: 429", false},
      {"upgrade 401", 401, false, "", "HTTP error: 401", true},
      {"upgrade 404", 404, false, "", "HTTP error: 404", true},
      {"untrusted certificate", 101, true, "", "WebSocket error: I/O error", true},
      {"refused", 0, false, "ws://127.0.0.1:" + std::to_string(tavrel::test::unused_local_port()),
       "WebSocket error: I/O error", false},
      {"name lookup", 0, false, "ws://relay.nonexistent.invalid", "failed to lookup address",
       false},
      {"unparsable URL", 0, false, "not a relay url", "HTTP error: invalid relay URL: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<tavrel::test::HttpTestServer> server;
    std::string url = c.url;
    // A server starts only when the case names an upgrade status. The URL then points at its port,
    // using wss and localhost when TLS is on.
    if (c.upgrade_status != 0) {
      server.emplace(tavrel::test::HttpTestServer::Options{.tls = c.tls});
      // close_after ends the connection once the response is sent.
      server->set_default_response({.status = c.upgrade_status, .close_after = true});
      url = (c.tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(server->port());
    }
    auto connected = connect(url);
    ASSERT_FALSE(connected);
    const std::string text = connected.error().to_string();
    // Only part of the text is matched, because transport errors append details from the system or
    // the resolver.
    EXPECT_NE(text.find(c.text_part), std::string::npos) << text;
    EXPECT_EQ(is_terminal_connect_error(connected.error()), c.terminal) << text;
  }
}

TEST_F(Connect, AWebsocketThatDoesNotOpenInTimeIsAClosedConnection) {
  tavrel::test::HttpTestServer server;
  // The 101 answer comes after 5 s, well past the 200 ms open limit set below.
  server.set_default_response({.status = 101, .delay = 5s});
  ConnectLimits limits = short_limits();
  limits.open = 200ms;
  auto connected = connect("ws://127.0.0.1:" + std::to_string(server.port()), {}, limits);
  ASSERT_FALSE(connected);
  // An open that runs out of time reports as a closed connection with timed_out set, and it is
  // retried.
  EXPECT_EQ(connected.error().to_string(), "Connection closed");
  EXPECT_TRUE(connected.error().timed_out());
  EXPECT_FALSE(is_terminal_connect_error(connected.error()));
}

// ---- Against the Node NIP-42 relay (nostr-tools verifies our event) ----

TEST_F(Connect, TheRealRelayAcceptsOurAuthenticationOverWsAndWss) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    // For wss the generated CA is installed through ScopedTrust. It is declared before the relay,
    // so it outlives the relay within the iteration.
    std::optional<tavrel::test::ScopedTrust> trust;
    tavrel::test::NodeRelayOptions options;
    if (tls) {
      options.tls = tavrel::test::make_test_certificates();
      trust.emplace(options.tls->ca_pem);
    }
    auto relay = tavrel::test::NodeRelay::start(options);
    ASSERT_TRUE(relay);
    auto connected = connect(relay->url());
    ASSERT_TRUE(connected) << connected.error().to_string();
    EXPECT_EQ(connected->websocket.is_tls(), tls);
    // A successful handshake with this relay leaves the handshake buffer empty.
    EXPECT_TRUE(connected->handshake_buffer.empty());
  }
}

TEST_F(Connect, TheRealRelayRefusesABadSignatureAndTheAckSaysWhy) {
  auto relay = tavrel::test::NodeRelay::start({});
  ASSERT_TRUE(relay);
  // Performs the handshake one step at a time, so the signature can be spoiled between building
  // and sending the AUTH event.
  auto result = rt.block_on(owned([&]() -> runtime::awaitable<expected<std::string, RelayError>> {
    auto opened = co_await ws_client::transport::connect_async(relay->url());
    CO_ASSERT(opened.has_value());
    ws_client::WebSocket& websocket = opened->socket;
    HandshakeBuffer buffer;
    auto challenge = co_await wait_for_auth_challenge(
        websocket, buffer, std::chrono::steady_clock::now() + kAuthChallengeLimit);
    CO_ASSERT(challenge.has_value());
    auto event = build_auth_event(*challenge, relay->url(), std::nullopt, *test_keys());
    CO_ASSERT(event.has_value());
    // Flips one bit of the signature after signing. The id and tags stay as built, so only the
    // signature check fails.
    event->sig.bytes[5] ^= 0x01;
    auto sent = co_await ws_send_timeout(websocket, OutgoingMessage::text(auth_frame(*event)),
                                         kFrameSendTimeout);
    CO_ASSERT(sent.has_value());
    // The acknowledgement wait turns the relay's refusing OK into an AuthFailed error.
    co_return co_await wait_for_auth_ack(websocket, buffer,
                                         std::chrono::steady_clock::now() + kAuthAckLimit);
  }));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), RelayError::Kind::AuthFailed);
  // The relay's reason follows; it is of no retriable class.
  EXPECT_TRUE(result.error().to_string().starts_with("Auth failed: invalid: "))
      << result.error().to_string();
  EXPECT_TRUE(is_terminal_connect_error(result.error()));
}

}  // namespace
}  // namespace tavrel::relay
