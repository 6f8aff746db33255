/*
 * Tests the text forms of AcpError and the conversion of a JSON-RPC error object into an
 * AgentError. Each variant is checked for its display text and its debug text, and the IO and JSON
 * variants also for an underlying cause. Durations inside timeouts use one compact format.
 * agent_error_from_json is checked for how it picks the code and message, appends a sanitised
 * detail taken from data, redacts sensitive content and cuts long details.
 */
#include "acp/error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"

namespace tavrel::acp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Inputs here are fixed, well-formed documents; value() takes the parsed JSON out of the result.
json parse(std::string_view text) { return base::parse_json_strict(text).value(); }

TEST(AcpErrorTest, EveryVariantDisplaysItsText) {
  struct Case {
    AcpError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {AcpError::io(std::make_error_code(std::errc::broken_pipe)), "IO error: Broken pipe",
       "Io(\"Broken pipe\")"},
      {AcpError::json("invalid UTF-8 byte"), "JSON error: invalid UTF-8 byte",
       "Json(\"invalid UTF-8 byte\")"},
      {AcpError(AcpError::AgentExited{}), "Agent process exited unexpectedly", "AgentExited"},
      {AcpError(AcpError::IdleTimeout{900s}), "Idle timeout \u2014 no agent activity for 900s",
       "IdleTimeout(900s)"},
      {AcpError(AcpError::HardTimeout{1500ms}), "Hard turn timeout exceeded (silence 1.5s)",
       "HardTimeout { silence: 1.5s }"},
      {AcpError(AcpError::CancelDrainTimeout{250ms}),
       "Agent did not stop within 250ms after cancellation", "CancelDrainTimeout(250ms)"},
      {AcpError(AcpError::Timeout{60s}), "Request timeout \u2014 agent did not respond within 60s",
       "Timeout(60s)"},
      {AcpError(AcpError::WriteTimeout{30s}),
       "Write timeout \u2014 agent stopped reading stdin (blocked for 30s)", "WriteTimeout(30s)"},
      {AcpError::protocol("permission request missing id"),
       "Protocol error: permission request missing id",
       "Protocol(\"permission request missing id\")"},
      {AcpError(AcpError::AgentError{-32601, "Method not found"}),
       "Agent reported error (code -32601): Method not found",
       "AgentError { code: -32601, message: \"Method not found\" }"},
      {AcpError(AcpError::BrokerError{"denied", "no grant"}),
       "Keelbrook request failed (denied): no grant",
       "BrokerError { code: \"denied\", message: \"no grant\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // The IO cause is the error code's message, and the JSON cause is the given text; AgentExited
  // and Protocol carry none.
  EXPECT_EQ(cases[0].error.cause(), "Broken pipe");
  EXPECT_EQ(cases[1].error.cause(), "invalid UTF-8 byte");
  EXPECT_FALSE(cases[2].error.cause().has_value());
  EXPECT_FALSE(cases[8].error.cause().has_value());
}

TEST(AcpErrorTest, DurationsUseTheCompactText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // Each value uses the largest unit that keeps the number at least 1, with no trailing zeros. So
  // 1500ms becomes 1.5s, while 250ms stays 250ms.
  const Case cases[] = {{30s, "30s"},   {1500ms, "1.5s"},   {250ms, "250ms"},
                        {1500us, "1.5ms"}, {12us, "12\u00b5s"}, {7ns, "7ns"}};
  for (const auto& c : cases) {
    EXPECT_EQ(AcpError(AcpError::Timeout{c.d}).to_string(),
              std::string("Request timeout \u2014 agent did not respond within ") + c.text);
  }
}

std::string agent_error_text(std::string_view error) {
  auto e = agent_error_from_json(parse(error));
  const auto* agent = e.get_if<AcpError::AgentError>();
  // EXPECT_NE records a failure without stopping, and the empty result lets the remaining cases
  // still report.
  EXPECT_NE(agent, nullptr);
  return agent == nullptr ? "" : std::to_string(agent->code) + "|" + agent->message;
}

TEST(AgentErrorFromJsonTest, CodeMessageAndDetail) {
  struct Case {
    const char* error;
    const char* expected;  // code|message
  };
  // The code must be a JSON integer that fits int64: 1.5, "123" and 2^63 fall back to -32000,
  // while 2^63-1 is kept. Without a string message, the whole error is written out as the message.
  // Null or empty data adds nothing; any control character other than tab and newline becomes a
  // space.
  const Case cases[] = {
      {R"({"code":123,"message":"boom"})", "123|boom"},
      {R"({"code":-5,"message":"neg"})", "-5|neg"},
      {R"({"code":1.5,"message":"m"})", "-32000|m"},
      {R"({"code":"123","message":"m"})", "-32000|m"},
      {R"({"code":9223372036854775808,"message":"m"})", "-32000|m"},
      {R"({"code":9223372036854775807,"message":"m"})", "9223372036854775807|m"},
      {R"({"message":"m"})", "-32000|m"},
      {R"({"code":1})", "1|{\"code\":1}"},
      {"null", "-32000|null"},
      {R"("boom")", "-32000|\"boom\""},
      {"[1]", "-32000|[1]"},
      {R"({"code":1,"message":"m","data":null})", "1|m"},
      {R"({"code":1,"message":"m","data":{}})", "1|m"},
      {R"({"code":1,"message":"m","data":[]})", "1|m"},
      {R"({"code":1,"message":"m","data":""})", "1|m"},
      {R"({"code":1,"message":"m","data":"line1\u0007line2"})", "1|m \u2014 detail: line1 line2"},
      {R"({"code":1,"message":"m","data":"a\tb\nc\u0085d\u007fe"})",
       "1|m \u2014 detail: a\tb\nc d e"},
      {R"({"code":1,"message":"m","data":{"api_key":"k","reason":"r","tokens_used":5}})",
       "1|m \u2014 detail: {\"api_key\":\"[REDACTED]\",\"reason\":\"r\",\"tokens_used\":\"[REDACTED]\"}"},
      {R"({"code":1,"message":"m","data":"sent BEARER abc"})",
       "1|m \u2014 detail: [REDACTED sensitive agent detail]"},
      {R"({"code":1,"message":"m","data":"Bearer-abc"})", "1|m \u2014 detail: Bearer-abc"},
      {R"({"code":1,"message":"m","data":["key nsec1qqq", 3, true]})",
       "1|m \u2014 detail: [\"[REDACTED sensitive agent detail]\",3,true]"},
      {R"({"code":1,"message":"m","data":{"x":{"Grant-Key":1,"Private Key":2}}})",
       "1|m \u2014 detail: {\"x\":{\"Grant-Key\":\"[REDACTED]\",\"Private Key\":\"[REDACTED]\"}}"},
      // The message taken from "message" is shown as the agent sent it.
      {R"({"code":1,"message":"Bearer abc"})", "1|Bearer abc"},
  };
  // Values under sensitive key names become [REDACTED] whatever their type. A string holding a
  // marker such as "BEARER " is replaced whole, even inside an array, but Bearer-abc stays as it
  // is.
  for (const auto& c : cases) EXPECT_EQ(agent_error_text(c.error), c.expected) << c.error;
}

TEST(AgentErrorFromJsonTest, AMessageBuiltFromTheWholeErrorIsSanitisedToo) {
  // The written-out error is sorted by key, and its detail and token fields are redacted as data
  // would be. The null message in the next case also falls back to the dump.
  EXPECT_EQ(agent_error_text(R"({"code":7,"token":"s3cret","detail":"Bearer abc"})"),
            "7|{\"code\":7,\"detail\":\"[REDACTED sensitive agent detail]\",\"token\":\"[REDACTED]\"}");
  EXPECT_EQ(agent_error_text(R"({"code":7,"message":null,"hint":"a\u0001b"})"),
            "7|{\"code\":7,\"hint\":\"a b\",\"message\":null}");
}

TEST(AgentErrorFromJsonTest, LongDetailsAreCutTo2048Characters) {
  std::string long_text;
  // The input is 3000 two-byte characters; the cut keeps 2048 characters, which is 4096 bytes
  // here, so it counts characters and never splits one.
  for (int i = 0; i < 3000; ++i) long_text += "\u00e9";  // two bytes, one character
  json error = {{"code", 1}, {"message", "m"}, {"data", long_text}};
  auto e = agent_error_from_json(error);
  const std::string prefix = "m \u2014 detail: ";
  const auto& message = e.get_if<AcpError::AgentError>()->message;
  ASSERT_TRUE(message.starts_with(prefix));
  EXPECT_EQ(message.size() - prefix.size(), 2048u * 2);

  // A structured detail is cut as text after it is written out.
  json list = json::array();
  // The list writes out to 7001 characters; the cut keeps exactly 2048 and adds no marker.
  for (int i = 0; i < 1000; ++i) list.push_back("abcd");
  auto structured = agent_error_from_json({{"code", 1}, {"message", "m"}, {"data", list}});
  EXPECT_EQ(structured.get_if<AcpError::AgentError>()->message.size(), prefix.size() + 2048);
}

}  // namespace
}  // namespace tavrel::acp
