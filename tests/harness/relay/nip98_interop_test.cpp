// The "Authorization" headers that our relay HTTP client sends, checked by nostr-tools' NIP-98
// validation (tests/peers/nip98_peer.mjs), with the payload hash over the exact body bytes.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "rest_support.hpp"
#include "support/node_peer.hpp"

namespace tavrel::relay {
namespace {

class Nip98InteropTest : public test::RestFixture {};

TEST_F(Nip98InteropTest, NostrToolsAcceptsOurHeaders) {
  server.set_default_response({.body = "[]"});
  RestClient rest = make_client(nostr::Tag{"auth", std::string(64, 'a'), "kind=9", "sig"});

  nostr::Filter filter;
  filter.with_kinds({9, 7}).with_since(1700000000).tag('h', {"caf\xc3\xa9 \xf0\x9f\xa6\x84"});
  ASSERT_TRUE(run(rest.query({filter})));
  ASSERT_TRUE(run(rest.count({})));
  const nostr::Event reply =
      nostr::sign_event({9, "line\n\"quoted\" \xe2\x80\xa8", {}, {}}, *keys).value();
  ASSERT_TRUE(run(rest.submit_event(reply)));

  nlohmann::json checks = nlohmann::json::array();
  for (const auto& request : server.requests()) {
    ASSERT_NE(request.header("Authorization"), nullptr);
    checks.push_back({{"header", *request.header("Authorization")},
                      {"url", url(request.target)},
                      {"method", request.method},
                      {"body_base64", base::base64_encode(request.body)}});
  }
  ASSERT_EQ(checks.size(), 3u);
  auto answer = tavrel::test::run_node_peer("nip98_peer.mjs", {{"checks", checks}});
  ASSERT_TRUE(answer);
  const auto& results = (*answer)["results"];
  ASSERT_EQ(results.size(), checks.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i]["token"], true) << results[i].dump();
    EXPECT_EQ(results[i]["payload_exact"], true) << results[i].dump();
    // Our bodies are exactly what JSON.stringify writes, so nostr-tools' own check agrees.
    EXPECT_EQ(results[i]["payload_nostr_tools"], true) << results[i].dump();
  }

  // The check is not vacuous: a header for another URL or another body is refused.
  nlohmann::json wrong = checks[0];
  wrong["url"] = url("/count");
  nlohmann::json other_body = checks[0];
  other_body["body_base64"] = base::base64_encode(std::string("[ ]"));
  auto refused = tavrel::test::run_node_peer("nip98_peer.mjs", {{"checks", {wrong, other_body}}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["results"][0]["token"], false);
  EXPECT_EQ((*refused)["results"][1]["payload_exact"], false);
}

}  // namespace
}  // namespace tavrel::relay
