/*
 * Tests how an outgoing wire message is copied for logging with secrets replaced, how secrets are
 * wiped in place after sending, and how a message becomes one compact line. The fixture is a
 * session/new request whose mcpServers entry carries environment variables and whose _meta carries
 * grant tokens. The tests check which of these values are replaced and that every other value is
 * kept.
 */
#include "acp/wire.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"

namespace tavrel::acp {
namespace {

using nlohmann::json;

// The tests expect env entries 1 to 4 hidden, including the lower-case name, while entries 0 and 5
// stay visible. One grantToken is a number, so replacement cannot depend on the value's type.
json session_new_request() {
  json env = json::array({
      {{"name", "TAVREL_RELAY_URL"}, {"value", "wss://relay.example"}},
      {{"name", "TAVREL_PRIVATE_KEY"}, {"value", "nsec1secretkeytext"}},
      {{"name", "TAVREL_AUTH_TAG"}, {"value", "[\"auth\",\"owner\"]"}},
      {{"name", "TAVREL_LINK_AGENT_TOKEN"}, {"value", "link-token-value"}},
      {{"name", "tavrel_link_agent_token"}, {"value", "lower-link-token"}},
      {{"name", "TAVREL_REPLY_AUDIENCE"}, {"value", "agent"}},
  });
  json server = {{"name", "tavrel"}, {"command", "tavrel"}, {"args", json::array()}, {"env", env}};
  json meta = {{"tavrel", {{"orv", {{"grantToken", "grant-token-value"}, {"grantId", "g1"}}},
                           {"vantrelle", {{"grantToken", 42}}}}}};
  return {{"id", 3},
          {"jsonrpc", "2.0"},
          {"method", "session/new"},
          {"params", {{"cwd", "/w"}, {"mcpServers", json::array({server})}, {"_meta", meta}}}};
}

// The value is dumped as JSON, so a string comes back with its quotes.
std::string env_value(const json& message, std::size_t i) {
  return message["params"]["mcpServers"][0]["env"][i]["value"].dump();
}

TEST(WireCopyTest, RedactedCopyHidesEverySecretAndLeavesTheMessageAlone) {
  const json message = session_new_request();
  const json copy = redacted_wire_copy(message);
  const auto& meta = copy["params"]["_meta"]["tavrel"];
  EXPECT_EQ(meta["orv"]["grantToken"], "[REDACTED]");
  EXPECT_EQ(meta["orv"]["grantId"], "g1");
  EXPECT_EQ(meta["vantrelle"]["grantToken"], "[REDACTED]");  // not a text: replaced all the same
  EXPECT_EQ(env_value(copy, 0), "\"wss://relay.example\"");
  for (std::size_t i : {1u, 2u, 3u, 4u}) EXPECT_EQ(env_value(copy, i), "\"[REDACTED]\"") << i;
  EXPECT_EQ(env_value(copy, 5), "\"agent\"");
  // The copy is separate from the message: the original still equals a freshly built request.
  EXPECT_EQ(message, session_new_request());

  const std::string text = base::dump_compact(copy);
  // This searches the serialized copy, so a secret that survives anywhere fails, including the
  // part embedded in the auth tag's JSON text.
  for (const char* secret : {"nsec1secretkeytext", "grant-token-value", "link-token-value",
                             "lower-link-token", "owner"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(outgoing_wire_log_text(message), "\u2192 " + text);
}

TEST(WireCopyTest, SecretsAreFoundWhereverTheyNest) {
  // Redaction goes by member name at any depth: API_SECRET's object value is replaced whole, and
  // an entry whose name is not a string is left alone.
  json message = {{"a", json::array({{{"name", "API_SECRET"}, {"value", {{"x", 1}}}},
                                     {{"name", "PLAIN"}, {"value", "v"}},
                                     {{"name", 5}, {"value", "v"}}})},
                  {"b", {{"_meta", {{"tavrel", {{"orv", {{"grantToken", "t"}}}}}}}}}};
  json copy = redacted_wire_copy(message);
  EXPECT_EQ(copy["a"][0]["value"], "[REDACTED]");
  EXPECT_EQ(copy["a"][1]["value"], "v");
  EXPECT_EQ(copy["a"][2]["value"], "v");
  EXPECT_EQ(copy["b"]["_meta"]["tavrel"]["orv"]["grantToken"], "[REDACTED]");
}

TEST(WireCopyTest, ZeroizeWipesSentSecretsAtTheirPlacesOnly) {
  json message = session_new_request();
  // This env-style entry sits outside mcpServers, so it shows that zeroize visits only the fixed
  // paths.
  message["params"]["other"] = {{"name", "TAVREL_PRIVATE_KEY"}, {"value", "elsewhere"}};
  zeroize_wire_secrets(message);
  const auto& meta = message["params"]["_meta"]["tavrel"];
  EXPECT_EQ(meta["orv"]["grantToken"], "[ZEROIZED]");
  EXPECT_EQ(meta["vantrelle"]["grantToken"], "[ZEROIZED]");
  EXPECT_EQ(env_value(message, 0), "\"wss://relay.example\"");
  for (std::size_t i : {1u, 2u, 3u, 4u}) EXPECT_EQ(env_value(message, i), "\"[ZEROIZED]\"") << i;
  EXPECT_EQ(env_value(message, 5), "\"agent\"");
  EXPECT_EQ(message["params"]["other"]["value"], "elsewhere");  // fixed places only

  // A response without params comes out equal to its copy taken before the call.
  json no_params = {{"id", 1}, {"result", {{"mcpServers", "x"}}}};
  const json before = no_params;
  zeroize_wire_secrets(no_params);
  EXPECT_EQ(no_params, before);
}

TEST(WireLineTest, SerialisesCompactWithSortedKeysAndRefusesInvalidText) {
  json message = {{"params", {{"b", 1}, {"a", "x y"}}}, {"jsonrpc", "2.0"}, {"id", 0}};
  auto line = serialize_wire_line(message);
  ASSERT_TRUE(line.has_value());
  // Keys are sorted at every level and no spaces appear between tokens, while the space inside the
  // string value stays.
  EXPECT_EQ(std::string(line->begin(), line->end()),
            R"({"id":0,"jsonrpc":"2.0","params":{"a":"x y","b":1}})");

  // This string is refused: the result is an AcpError::Json whose text starts with the JSON error
  // prefix, not a line.
  json bad = {{"text", std::string("\xc3\x28")}};
  auto refused = serialize_wire_line(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<AcpError::Json>());
  EXPECT_TRUE(refused.error().to_string().starts_with("JSON error: "));
}

}  // namespace
}  // namespace tavrel::acp
