#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "acp/client.hpp"
#include "acp/handshake.hpp"
#include "acp_test_support.hpp"
#include "authenticate.hpp"
#include "base/log.hpp"

namespace tavrel::acp {
namespace {

using nlohmann::json;
using namespace test_support;

class LoginTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{small_runtime()};
};

TEST(Handshake, InitializeParametersAndLoginMethods) {
  EXPECT_EQ(build_initialize_params().dump(),
            R"({"clientCapabilities":{"_meta":{"goose":{"customNotifications":true},)"
            R"("terminal-auth":true},"auth":{"terminal":true},"elicitation":{"url":{}}},)"
            R"("clientInfo":{"name":"tavrel-acp","version":"0.1.0"},"protocolVersion":2})");
  EXPECT_EQ(extract_auth_methods(json{{"authMethods", {{{"id", "a"}}, 5}}}),
            (std::vector<json>{json{{"id", "a"}}, json(5)}));
  EXPECT_TRUE(extract_auth_methods(json{{"authMethods", {{"id", "a"}}}}).empty());
  EXPECT_TRUE(extract_auth_methods(json::object()).empty());
  EXPECT_TRUE(extract_auth_methods(nullptr).empty());
}

TEST_F(LoginTest, SteeringIsAdvertisedOnlyByABooleanTrue) {
  auto steering = [](json value) {
    return json{{"protocolVersion", 1}, {"_meta", {{"steering", {{"supported", value}}}}}};
  };
  ScriptedAgent agent(json::array({
      {{"read", 1}},
      {{"send", answer(0, steering(true))}},
      {{"read", 1}},
      {{"send", answer(1, steering("true"))}},
      {{"read", 1}},
      {{"send", answer(2, steering(true))}},
      {{"read", 1}},
      {{"send", answer(3, steering(1))}},
      {{"read", 1}},
      {{"send", answer(4, steering(true))}},
      {{"read", 1}},
      {{"send", {{"id", 5}, {"error", {{"code", -32603}, {"message", "no"}}}}}},
  }));
  log::CaptureSink logs;
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start();
    const bool expected[] = {true, false, true, false, true};
    for (bool e : expected) {
      auto result = co_await client.initialize();
      CO_ASSERT(result.has_value());
      EXPECT_EQ(client.steering_supported, e);
    }
    auto failed = co_await client.initialize();
    CO_ASSERT(!failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "Agent reported error (code -32603): no");
    EXPECT_TRUE(client.steering_supported);  // a failed handshake changes nothing
    co_await client.shutdown();
  }());
  const auto sent = agent.received();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], (json{{"id", 0},
                           {"jsonrpc", "2.0"},
                           {"method", "initialize"},
                           {"params", build_initialize_params()}}));
  EXPECT_TRUE(logs.contains(
      log::Level::kDebug, "acp::init",
      R"(initialize response: {"_meta":{"steering":{"supported":true}},"protocolVersion":1})"));
}

json url_request(json params) {
  return {{"id", 1}, {"jsonrpc", "2.0"}, {"method", "elicitation/create"}, {"params", params}};
}

TEST(UrlElicitation, HttpsSafetyPolicy) {
  const std::string base = "https://auth.example.com/";
  struct Case {
    std::string url;
    std::string result;  // the normalised URL, or the error's display text
  };
  const std::string policy =
      "Protocol error: URL elicitation URL did not pass the HTTPS safety policy";
  const std::string invalid = "Protocol error: URL elicitation URL is invalid";
  const Case cases[] = {
      {base + "device?state=abc", base + "device?state=abc"},
      {"HTTPS://Auth.Example.COM:443/a/../b?q=a b", base + "b?q=a%20b"},
      {"http://auth.example.com/", policy},
      {"wss://auth.example.com/", policy},
      {"https://user@auth.example.com/", policy},
      {"https://user:secret@auth.example.com/", policy},
      {base + "#", base + "#"},
      {base + "#section", policy},
      {base + std::string(4096 - base.size(), 'a'), base + std::string(4096 - base.size(), 'a')},
      {base + std::string(4097 - base.size(), 'a'), policy},
      {base + "?access_token=x", policy},
      {base + "?Access-Token=x", policy},
      {base + "?id_token=", policy},
      {base + "?a=1&user_code=x", policy},
      {base + "?code=true", base + "?code=true"},
      {base + "?code=FALSE", base + "?code=FALSE"},
      {base + "?code=", policy},
      {base + "?code", policy},
      {base + "?code=4F2A", policy},
      {base + "?state=x&&redirect=1", base + "?state=x&&redirect=1"},
      {"auth.example.com/device", invalid},
      {"https://", invalid},
  };
  for (const auto& c : cases) {
    auto checked = parse_url_elicitation(url_request({{"mode", "url"}, {"url", c.url}}));
    EXPECT_EQ(checked ? checked->url : checked.error().to_string(), c.result) << c.url;
  }
}

TEST(UrlElicitation, RequestShape) {
  struct Case {
    json params;
    const char* error;
  };
  const Case cases[] = {
      {json(), "URL elicitation params are missing"},
      {json::array(), "URL elicitation params are missing"},
      {json{{"mode", "form"}, {"url", "https://a.example/"}},
       "only URL-mode elicitation is supported during authentication"},
      {json{{"url", "https://a.example/"}},
       "only URL-mode elicitation is supported during authentication"},
      {json{{"mode", "url"}}, "URL elicitation is missing its URL"},
      {json{{"mode", "url"}, {"url", 5}}, "URL elicitation is missing its URL"},
  };
  for (const auto& c : cases) {
    auto checked = parse_url_elicitation(url_request(c.params));
    ASSERT_FALSE(checked) << c.params.dump();
    EXPECT_EQ(checked.error().to_string(), std::string("Protocol error: ") + c.error);
  }
  EXPECT_FALSE(parse_url_elicitation(json{{"id", 1}}));

  // The fields may sit in "request"; the message is cut to 512 characters, and an empty one is
  // no message.
  auto nested = parse_url_elicitation(url_request(
      {{"mode", "url"},
       {"url", "https://ignored.example/"},
       {"request", {{"url", "https://a.example/x"}, {"message", std::string(600, 'm')}}}}));
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->url, "https://a.example/x");
  EXPECT_EQ(nested->message, std::string(512, 'm'));
  auto silent = parse_url_elicitation(
      url_request({{"mode", "url"}, {"url", "https://a.example/"}, {"message", ""}}));
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->message);
}

TEST(UserCode, IsBoundedAndFollowsTheLastMarker) {
  struct Case {
    std::optional<std::string> message;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"Open the page, then enter this code: AB12-CD3X.", "AB12-CD3X"},
      {"ENTER CODE: wxyz", "wxyz"},
      {"enter code: AB", std::nullopt},
      {"enter code: AB_CD", std::nullopt},
      {"enter code: _ABCD_", "ABCD"},
      {"«enter code: «ÄBCDE»", "BCDE"},
      {"then enter code:", std::nullopt},
      {"enter code:\n\t  QRST next", "QRST"},
      {"enter this code: AAAA or enter code: BBBB", "AAAA"},
      {"enter code: AAAA, enter this code: BBBB, enter code: CCCC", "BBBB"},
      {"enter code: " + std::string(64, 'a'), std::string(64, 'a')},
      {"enter code: " + std::string(65, 'a'), std::nullopt},
      {"no marker here", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bounded_user_code(c.message), c.code) << c.message.value_or("<none>");
  }
}

// What a writer put on a stream.
class Captured {
 public:
  Captured() : file_(::open_memstream(&data_, &size_)) {}
  ~Captured() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

TEST(LoginProgress, PlainLinesAndJsonEvents) {
  const std::string url = "https://a.example/device";
  {
    Captured out;
    auto present = authenticate_presenter(false, out.file());
    ASSERT_TRUE(present(url, std::string("WXYZ-1234")));
    ASSERT_TRUE(present(url, std::nullopt));
    EXPECT_EQ(out.text(), "Open " + url + "\nEnter code WXYZ-1234\nOpen " + url + "\n");
  }
  {
    Captured out;
    auto present = authenticate_presenter(true, out.file());
    ASSERT_TRUE(present(url, std::nullopt));
    ASSERT_TRUE(present(url, std::string("WXYZ")));
    ASSERT_TRUE(emit_authenticate_event(LoginProgress{"waiting"}, out.file()));
    EXPECT_EQ(
        out.text(),
        R"({"type":"authorizationRequired","url":"https://a.example/device"})"
        "\n"
        R"({"type":"authorizationRequired","url":"https://a.example/device","userCode":"WXYZ"})"
        "\n"
        R"({"type":"progress","message":"waiting"})"
        "\n");
    auto refused = emit_authenticate_event(LoginProgress{"\xff"}, out.file());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Protocol error: could not encode authentication event");
  }
}

json elicitation(json id, json params) {
  json message = {{"jsonrpc", "2.0"}, {"method", "elicitation/create"}, {"params", params}};
  if (!id.is_null()) message["id"] = id;
  return message;
}

const json kSignIn = {{"mode", "url"},
                      {"url", "https://auth.example.com/device?state=abc"},
                      {"message", "Sign in, then enter this code: WXYZ-1234."}};

TEST_F(LoginTest, LoginServesTheAgentUntilItsAnswer) {
  ScriptedAgent agent(json::array({
      {{"read", 1}},
      {{"send", chunk("Starting the login.")}},
      {{"send", {{"id", 9}, {"jsonrpc", "2.0"}, {"method", "fs/read_text_file"}}}},
      {{"send", notification("fs/changed", json::object())}},
      {{"raw", "not json\n\n"}},
      {{"send", elicitation("e-1", kSignIn)}},
      {{"read", 2}},
      {{"send", answer(5, "someone else's")}},
      {{"send", answer(0, {{"ok", true}})}},
  }));
  std::vector<std::pair<std::string, std::optional<std::string>>> shown;
  LoginPresenter presenter = [&](const std::string& url, const std::optional<std::string>& code) {
    shown.emplace_back(url, code);
    return expected<void, AcpError>{};
  };
  log::CaptureSink logs;
  auto bus = observer::ObserverHandle::in_process();
  rt.block_on([&]() -> runtime::awaitable<void> {
    auto client = co_await agent.start();
    client.observer = bus;
    auto result = co_await client.authenticate_with_url_elicitation("peer-login", presenter);
    CO_ASSERT(result.has_value());
    EXPECT_EQ(*result, (json{{"ok", true}}));
    EXPECT_EQ(client.next_request_id, 1u);
    EXPECT_EQ(client.take_turn_message().value(), "Starting the login.");
    co_await client.shutdown();
  }());
  EXPECT_EQ(shown, (decltype(shown){{"https://auth.example.com/device?state=abc", "WXYZ-1234"}}));
  const auto sent = agent.received();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(
      sent[0].dump(),
      R"({"id":0,"jsonrpc":"2.0","method":"authenticate","params":{"methodId":"peer-login"}})");
  EXPECT_EQ(sent[1]["id"], 9);
  EXPECT_EQ(sent[1]["error"]["code"], -32601);
  EXPECT_EQ(sent[2].dump(), R"({"id":"e-1","jsonrpc":"2.0","result":{"action":"accept"}})");
  // Lines read during the login are not mirrored; the lines written are.
  for (const auto& e : bus.snapshot()) EXPECT_EQ(e.kind, "acp_write");
  EXPECT_TRUE(logs.contains(log::Level::kDebug, "acp::wire", "\u2192 authenticate id=0"));
  EXPECT_TRUE(logs.contains(log::Level::kDebug, "acp::wire",
                            "\u2190 elicitation/create during authenticate"));
  const auto records = logs.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const log::Record& r) {
                            return r.level == log::Level::kWarn &&
                                   r.message.starts_with("invalid JSON during authenticate: ");
                          }),
            1);
}

TEST_F(LoginTest, LoginFailures) {
  json form = kSignIn;
  form["mode"] = "form";
  struct Case {
    const char* name;
    json steps;
    const char* error;
    // What the agent got after the login request, checked when its output still works.
    std::optional<std::vector<std::string>> answers;
  };
  using Answers = std::vector<std::string>;
  const Case cases[] = {
      {"form mode", json::array({{{"read", 1}}, {{"send", elicitation("e", form)}}}),
       "Protocol error: only URL-mode elicitation is supported during authentication", Answers{}},
      {"no id", json::array({{{"read", 1}}, {{"send", elicitation(nullptr, kSignIn)}}}),
       "Protocol error: URL elicitation request is missing an id", Answers{}},
      {"presenter fails", json::array({{{"read", 1}}, {{"send", elicitation(3, kSignIn)}}}),
       "Protocol error: no terminal",
       Answers{R"({"id":3,"jsonrpc":"2.0","result":{"action":"cancel"}})"}},
      {"agent error",
       json::array({{{"read", 1}},
                    {{"send", {{"id", 0}, {"error", {{"code", -32000}, {"message", "denied"}}}}}}}),
       "Agent reported error (code -32000): denied", Answers{}},
      {"agent exits", json::array({{{"read", 1}}, {{"exit", 1}}}),
       "Agent process exited unexpectedly", std::nullopt},
      {"over-long line", json::array({{{"read", 1}}, {{"big_line", 2000}}}),
       "Protocol error: agent stdout line exceeded 10MB limit", std::nullopt},
  };
  LoginPresenter presenter = [](const std::string& url, const std::optional<std::string>&) {
    if (url.find("state=abc") != std::string::npos) {
      return expected<void, AcpError>(unexpected(AcpError::protocol("no terminal")));
    }
    return expected<void, AcpError>{};
  };
  ClientOptions options = short_limits();
  options.max_line_bytes = 1000;
  for (const auto& c : cases) {
    // Once the login has failed the test writes a marker; the agent answers "done" once it has
    // read everything up to the marker, so every line the login wrote has arrived.
    json steps = c.steps;
    if (c.answers) {
      steps.push_back({{"read", c.answers->size() + 1}});
      steps.push_back({{"send", "done"}});
    }
    ScriptedAgent agent(steps);
    rt.block_on([&]() -> runtime::awaitable<void> {
      auto client = co_await agent.start(options);
      auto result = co_await client.authenticate_with_url_elicitation("m", presenter);
      CO_ASSERT(!result.has_value());
      EXPECT_EQ(result.error().to_string(), c.error) << c.name;
      if (c.answers) {
        CO_ASSERT(co_await client.write_ndjson(json("marker")));
        for (;;) {
          auto line = co_await client.read_line();
          CO_ASSERT(line.has_value());
          if (*line == "\"done\"") break;
        }
      }
      co_await client.shutdown();
    }());
    if (!c.answers) continue;
    const auto sent = agent.received();
    ASSERT_EQ(sent.size(), c.answers->size() + 2) << c.name;
    for (std::size_t i = 0; i < c.answers->size(); ++i) {
      EXPECT_EQ(sent[i + 1].dump(), (*c.answers)[i]) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrel::acp
