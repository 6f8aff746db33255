/*
 * Tests how broker requests are encoded with keys in a fixed wire order, how response lines are
 * parsed strictly, and how a request and its answer travel over a Unix socket served once by the
 * fake broker. A line limit of 262,144 bytes, counting the newline, applies in both directions.
 * ScriptedStream supplies send, flush and read failures, with their exact error texts, that a real
 * socket will not produce on demand. The last test covers the browser-thread record and when hold
 * keeps its connection. host_task_request pins the request id, so encoded text and echoed answers
 * can be compared exactly.
 */
#include "keelbrook_protocol/broker.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "keelbrook_protocol/fake_broker.hpp"

namespace tavrel::keelbrook {
namespace {

using namespace std::chrono_literals;
using test::BrokerDir;
using test::run;
using test::serve_once;
namespace asio = boost::asio;

// One UUID serves as the grant id, the session id and the thread channel in these tests.
const base::Uuid kRequestId = *base::Uuid::parse("aaaaaaaa-2222-4333-8444-5555555555bb");
const base::Uuid kBrokerGrantId = *base::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
const std::string kRequestIdText = kRequestId.to_string();

// The request id is overwritten after make, because make gives each request a fresh id (checked at
// the end of the first test).
BrokerRequest host_task_request(nlohmann::json params = {{"eventId", std::string(64, 'e')}}) {
  BrokerRequest request = BrokerRequest::make(
      BrokerAction::HostTask,
      ScopedGrantAuth{.grant_id = kBrokerGrantId, .token = base::SecretString("tok")},
      std::move(params));
  request.request_id = kRequestId;
  return request;
}

// A response line with version 1, an echo of kRequestId, the given members and a closing newline.
std::string answer(std::string_view members) {
  return R"({"version":1,"request_id":")" + kRequestIdText + "\"," + std::string(members) + "}\n";
}

// Keys go out as version, request_id, action, auth, params. Scoped-grant auth always writes
// channel_id and channel_type, using null when they are unset.
TEST(BrokerRequest, EncodesKeysInWireOrder) {
  auto grant = encode_broker_request(host_task_request());
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->expose(), R"({"version":1,"request_id":"aaaaaaaa-2222-4333-8444-5555555555bb",)"
                             R"("action":"host_task","auth":{"kind":"scoped_grant",)"
                             R"("grant_id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","token":"tok",)"
                             R"("channel_id":null,"channel_type":null},"params":{"eventId":")" +
                                 std::string(64, 'e') + R"("}})");

  BrokerRequest brief = BrokerRequest::make(
      BrokerAction::Brief,
      SessionAuth{.session_id = kBrokerGrantId, .token = base::SecretString("s\"t\n\x01")},
      {{"query", "q"}, {"mentions", nlohmann::json::array()}});
  brief.request_id = kRequestId;
  auto session = encode_broker_request(brief);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->expose(),
            R"({"version":1,"request_id":"aaaaaaaa-2222-4333-8444-5555555555bb",)"
            R"("action":"brief","auth":{"kind":"session",)"
            R"("session_id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","token":"s\"t\n\u0001"},)"
            R"("params":{"mentions":[],"query":"q"}})");

  BrokerRequest open =
      BrokerRequest::make(BrokerAction::OpenSession,
                          ScopedGrantAuth{.grant_id = kBrokerGrantId,
                                          .token = base::SecretString("tok"),
                                          .channel_id = "5f0c8a5e-0f5a-4d53-9a55-2f2b7d1e3c4a",
                                          .channel_type = "stream"},
                          nullptr);
  open.request_id = kRequestId;
  auto channel = encode_broker_request(open);
  ASSERT_TRUE(channel) << channel.error();
  EXPECT_EQ(channel->expose(),
            R"({"version":1,"request_id":"aaaaaaaa-2222-4333-8444-5555555555bb",)"
            R"("action":"open_session","auth":{"kind":"scoped_grant",)"
            R"("grant_id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","token":"tok",)"
            R"("channel_id":"5f0c8a5e-0f5a-4d53-9a55-2f2b7d1e3c4a","channel_type":"stream"},)"
            R"("params":null})");

  EXPECT_EQ(action_name(BrokerAction::OpenSession), "open_session");
  EXPECT_EQ(action_name(BrokerAction::GithubPullRequestStatus), "github_pull_request_status");
  EXPECT_NE(BrokerRequest::make(BrokerAction::Status, SessionAuth{}, nullptr).request_id,
            BrokerRequest::make(BrokerAction::Status, SessionAuth{}, nullptr).request_id);
}

// Invalid UTF-8 in the token, a params value, channel_id or channel_type fails the encode with one
// common prefix; a lone \xc3 is a lead byte with no continuation byte.
TEST(BrokerRequest, TextsThatCannotBeWrittenAreAnEncodeError) {
  BrokerRequest bad_token = host_task_request();
  std::get<ScopedGrantAuth>(bad_token.auth).token = base::SecretString("\xff");
  BrokerRequest bad_params = host_task_request({{"eventId", "\xc3"}});
  BrokerRequest bad_channel = host_task_request();
  std::get<ScopedGrantAuth>(bad_channel.auth).channel_id =
      "5f0c8a5e-0f5a-4d53-9a55-2f2b7d1e3c4a\xff";
  BrokerRequest bad_type = host_task_request();
  std::get<ScopedGrantAuth>(bad_type.auth).channel_type = "stream-of-a-longer-kind\xc3";
  for (auto* request : {&bad_token, &bad_params, &bad_channel, &bad_type}) {
    auto encoded = encode_broker_request(*request);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().rfind("could not encode the broker request: ", 0), 0u)
        << encoded.error();
  }
}

TEST(BrokerResponse, ParsesValidRecordsAndRefusesTheRest) {
  auto minimal = parse_broker_response(answer(R"("ok":true,"code":"c","message":"m")"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_TRUE(minimal->data.is_null());
  EXPECT_FALSE(minimal->session_id || minimal->next_token || minimal->scope);

  // Keys may come in any order, the session id may be 32 upper-case hex digits without dashes, and
  // an extra key inside scope is accepted.
  auto full = parse_broker_response(
      R"({"scope":{"workspace_id":"w","workspace_name":"W","project_id":"p","project_name":"P",)"
      R"("access":"read_only","source":"s","collaboration_session":"c","extra":1},)"
      R"("next_token":"nt","session_id":"0F1E2D3C4B5A69788796A5B4C3D2E1F0","data":{"a":[1]},)"
      R"("message":"m","code":"c","ok":false,"request_id":")" +
      kRequestIdText + R"(","version":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->session_id, kBrokerGrantId);
  EXPECT_EQ(full->next_token->expose(), "nt");
  EXPECT_EQ(full->scope->project_id, "p");
  EXPECT_EQ(full->data, nlohmann::json::parse(R"({"a":[1]})"));

  // Each of these is refused: an unknown top-level key, a missing message, a string ok, a bad
  // session id, a numeric token, an incomplete scope, a duplicate key, a negative or fractional
  // version, an array, and text that is not JSON.
  for (const std::string& line : {
           answer(R"("ok":true,"code":"c","message":"m","future":1)"),
           answer(R"("ok":true,"code":"c")"),
           answer(R"("ok":"true","code":"c","message":"m")"),
           answer(R"("ok":true,"code":"c","message":"m","session_id":"nope")"),
           answer(R"("ok":true,"code":"c","message":"m","next_token":5)"),
           answer(R"("ok":true,"code":"c","message":"m","scope":{"workspace_id":"w"})"),
           answer(R"("ok":true,"ok":true,"code":"c","message":"m")"),
           R"({"version":-1,"request_id":")" + kRequestIdText +
               R"(","ok":true,"code":"","message":""})",
           R"({"version":1.0,"request_id":")" + kRequestIdText +
               R"(","ok":true,"code":"","message":""})",
           std::string("[]\n"),
           std::string("not json\n"),
       }) {
    auto parsed = parse_broker_response(line);
    ASSERT_FALSE(parsed) << line;
    EXPECT_EQ(parsed.error(), "the broker returned an invalid response") << line;
  }
}

// Pads the message so that the whole line, newline included, is `size` bytes.
std::string answer_of_size(std::size_t size, bool newline = true) {
  std::string head =
      R"({"version":1,"request_id":")" + kRequestIdText + R"(","ok":true,"code":"c","message":")";
  std::string tail = newline ? "\"}\n" : "\"}";
  // `size` must be at least the head plus the tail. For 262,144 the message fills the rest, so the
  // line, newline included, is exactly the limit.
  return head + std::string(size - head.size() - tail.size(), 'm') + tail;
}

TEST(BrokerExchange, AnswersAndFailuresOverTheSocket) {
  struct Case {
    const char* what;
    std::optional<std::string> reply;  // none: stay silent
    std::string expected_error;        // empty: a response is expected
  };
  // An answer that parses but carries another request id or version 2 counts as mismatched. An
  // upper-case echo of the id still matches.
  const std::string kMismatched = "the local broker returned a mismatched response";
  const std::string kFrame = "the broker returned an invalid response frame";
  const Case cases[] = {
      {"refusal is an answer", answer(R"("ok":false,"code":"denied","message":"no")"), ""},
      {"other request id",
       R"({"version":1,"request_id":"aaaaaaaa-2222-4333-8444-5555555555bc","ok":true,)"
       R"("code":"c","message":"m"})"
       "\n",
       kMismatched},
      {"version 2",
       R"({"version":2,"request_id":")" + kRequestIdText +
           R"(","ok":true,"code":"c","message":"m"})"
           "\n",
       kMismatched},
      {"upper-case echo of the id",
       R"({"version":1,"request_id":"AAAAAAAA-2222-4333-8444-5555555555BB","ok":true,)"
       R"("code":"c","message":"m"})"
       "\n",
       ""},
      {"extra key", answer(R"("ok":true,"code":"c","message":"m","future":1)"),
       "the broker returned an invalid response"},
      {"line of exactly the limit", answer_of_size(262'144), ""},
      {"line one byte over", answer_of_size(262'145), kFrame},
      {"no newline within the limit", answer_of_size(262'145, false), kFrame},
      {"closes without answering", std::string(), kFrame},
      {"record without newline", answer(R"("ok":true,"code":"c","message":"m")").substr(0, 80),
       kFrame},
      {"never answers", std::nullopt, "the local broker timed out"},
  };
  // Each case gets a fresh socket and a 200 ms timeout; serve_once sends c.reply, or nothing when
  // it is empty, and stores the line it read in `received`.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BrokerDir dir;
    asio::io_context ctx;
    std::string received;
    serve_once(
        ctx, dir.socket(), [&](const std::string&) { return c.reply; }, &received);
    auto result = run(ctx, exchange_broker_request(dir.socket(), host_task_request(), 200ms));
    auto sent = encode_broker_request(host_task_request());
    // In every case, including the failures, the whole request line reached the broker first.
    EXPECT_EQ(received, std::string(sent->expose()) + "\n");
    if (c.expected_error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->request_id, kRequestId);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected_error);
    }
  }
}

TEST(BrokerExchange, RefusalKeepsCodeAndMessage) {
  BrokerDir dir;
  asio::io_context ctx;
  serve_once(ctx, dir.socket(), [](const std::string&) {
    return answer(R"("ok":false,"code":"grant_revoked","message":"grant was revoked")");
  });
  // A refusal is a successful exchange whose ok is false; the code and message come through
  // intact.
  auto result = run(ctx, exchange_broker_request(dir.socket(), host_task_request(), 5s));
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->code, "grant_revoked");
  EXPECT_EQ(result->message, "grant was revoked");
}

// A params object whose request record encodes to exactly `size` bytes.
nlohmann::json params_for_record_size(std::size_t size) {
  // Encodes a probe with an empty "pad", then adds one 'p' per missing byte. `size` must not be
  // smaller than the probe.
  auto probe = encode_broker_request(host_task_request({{"pad", ""}}));
  return {{"pad", std::string(size - probe->size(), 'p')}};
}

TEST(BrokerExchange, RequestSizeLimit) {
  {
    BrokerDir dir;
    asio::io_context ctx;
    std::string received;
    serve_once(
        ctx, dir.socket(),
        [](const std::string&) { return answer(R"("ok":true,"code":"c","message":"m")"); },
        &received);
    // A record of 262,143 bytes plus its newline is 262,144, which is exactly the limit and is
    // accepted.
    auto result =
        run(ctx, exchange_broker_request(dir.socket(),
                                         host_task_request(params_for_record_size(262'143)), 5s));
    EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(received.size(), 262'144u);
  }
  {
    BrokerDir dir;
    asio::io_context ctx;
    bool connected = false;
    std::string received = "unset";
    serve_once(
        ctx, dir.socket(),
        [&](const std::string&) {
          connected = true;
          return std::string();
        },
        &received);
    // A record of 262,144 bytes needs 262,145 with the newline. It is refused after connecting and
    // before any write; received changing from "unset" to "" shows the broker read nothing.
    auto result =
        run(ctx, exchange_broker_request(dir.socket(),
                                         host_task_request(params_for_record_size(262'144)), 5s));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the broker request exceeded the safe limit");
    EXPECT_TRUE(connected);
    EXPECT_EQ(received, "");  // nothing was written
  }
}

TEST(BrokerExchange, NoBrokerListening) {
  BrokerDir dir;
  asio::io_context ctx;
  // With no listener, even the oversized record reports a connect error, and the message carries
  // detail after the prefix.
  for (auto params : {nlohmann::json(nullptr), params_for_record_size(300'000)}) {
    auto result = run(ctx, exchange_broker_request(dir.socket(), host_task_request(params), 5s));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("could not connect to the local broker: ", 0), 0u)
        << result.error();
    EXPECT_GT(result.error().size(), std::string("could not connect to the local broker: ").size());
  }
}

// A stream whose every step is scripted, for the failures a real socket will not produce on
// demand.
class ScriptedStream final : public BrokerStream {
 public:
  boost::system::error_code write_error;
  bool write_accepts_nothing = false;
  boost::system::error_code flush_error;
  boost::system::error_code read_error;
  std::string written;

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write_some(
      asio::const_buffer bytes) override {
    if (write_error) co_return std::pair{write_error, std::size_t{0}};
    if (write_accepts_nothing) co_return std::pair{boost::system::error_code{}, std::size_t{0}};
    // Accepts a little at a time, so the writer has to loop.
    std::size_t n = std::min<std::size_t>(bytes.size(), 7);
    written.append(static_cast<const char*>(bytes.data()), n);
    co_return std::pair{boost::system::error_code{}, n};
  }
  asio::awaitable<boost::system::error_code> flush() override { co_return flush_error; }
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      asio::mutable_buffer bytes) override {
    if (read_error) co_return std::pair{read_error, std::size_t{0}};
    // One read returns the whole answer plus "trailing". The all-well case passes, so bytes after
    // the first newline do not fail the exchange.
    std::string reply = answer(R"("ok":true,"code":"c","message":"m")") + "trailing";
    std::size_t n = std::min(bytes.size(), reply.size());
    std::memcpy(bytes.data(), reply.data(), n);
    co_return std::pair{boost::system::error_code{}, n};
  }
};

TEST(BrokerExchange, StreamStepFailures) {
  const auto broken_pipe = make_error_code(boost::system::errc::broken_pipe);
  const auto reset = make_error_code(boost::system::errc::connection_reset);
  struct Case {
    const char* what;
    std::function<void(ScriptedStream&)> setup;
    std::string expected;
  };
  const Case cases[] = {
      {"send fails", [&](ScriptedStream& s) { s.write_error = broken_pipe; },
       "could not send the broker request: " + broken_pipe.message()},
      {"send accepts nothing", [](ScriptedStream& s) { s.write_accepts_nothing = true; },
       "could not send the broker request: failed to write whole buffer"},
      {"flush fails", [&](ScriptedStream& s) { s.flush_error = broken_pipe; },
       "could not flush the broker request: " + broken_pipe.message()},
      {"read fails", [&](ScriptedStream& s) { s.read_error = reset; },
       "could not read the broker response: " + reset.message()},
      {"all well", [](ScriptedStream&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedStream stream;
    c.setup(stream);
    asio::io_context ctx;
    auto result = run(ctx, exchange_stream(stream, host_task_request()));
    if (c.expected.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(stream.written,
                std::string(encode_broker_request(host_task_request())->expose()) + "\n");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

// The encode error comes back before anything is written to the stream.
TEST(BrokerExchange, EncodeFailureWritesNothing) {
  ScriptedStream stream;
  BrokerRequest bad = host_task_request();
  std::get<ScopedGrantAuth>(bad.auth).token = base::SecretString("\xff");
  asio::io_context ctx;
  auto result = run(ctx, exchange_stream(stream, std::move(bad)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "could not encode the broker request: invalid UTF-8 in `token`");
  EXPECT_TRUE(stream.written.empty());
}

TEST(BrowserThreadHold, WritesTheRecordAndKeepsTheConnectionOnlyForByteOne) {
  HostedBrowserThread thread{.channel = kBrokerGrantId, .root = std::string(64, 'a')};
  // to_json writes channel, then root, and leaves out trigger until it is set.
  EXPECT_EQ(thread.to_json(), R"({"channel":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","root":")" +
                                  std::string(64, 'a') + "\"}");
  thread.trigger = std::string(64, 'b');
  EXPECT_EQ(thread.to_json(), R"({"channel":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","root":")" +
                                  std::string(64, 'a') + R"(","trigger":")" + std::string(64, 'b') +
                                  "\"}");

  struct Case {
    const char* what;
    std::optional<std::string> reply;
    bool held;
  };
  // hold sends the record plus a newline and counts as held only when the broker's first byte is
  // 1, whatever follows. Byte 0, byte 2, end of stream and 100 ms of silence do not count.
  const Case cases[] = {
      {"byte 1", std::string(1, '\x01'), true},
      {"byte 1 then more", std::string("\x01\x02", 2), true},
      {"byte 0", std::string(1, '\0'), false},
      {"byte 2", std::string(1, '\x02'), false},
      {"end of stream", std::string(), false},
      {"silence", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BrokerDir dir;
    asio::io_context ctx;
    std::string received;
    serve_once(
        ctx, dir.socket(), [&](const std::string&) { return c.reply; }, &received);
    auto held = run(ctx, [&]() -> asio::awaitable<bool> {
      auto connection = co_await thread.hold(dir.socket(), 100ms);
      bool open = connection && connection->is_open();
      if (connection) connection->close();
      co_return open;
    }());
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(received, thread.to_json() + "\n");
  }

  // With nobody listening, hold returns no connection.
  BrokerDir nobody;
  asio::io_context ctx;
  auto none = run(ctx, thread.hold(nobody.socket(), 100ms));
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace tavrel::keelbrook
