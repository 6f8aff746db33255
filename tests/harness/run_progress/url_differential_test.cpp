// The URL reader and the URL redaction checked against Node's own WHATWG `URL`: a few thousand
// generated URL texts (user info, ports, IPv6 and international hosts, percent-encoding, dot
// segments, query pairs with secret-looking names and values, fragments) are read by both; where
// Node accepts a text, ours must read it the same way, and no secret Node sees in it may survive
// our redaction.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "config/url.hpp"
#include "run_progress/secret_detection.hpp"
#include "support/node_peer.hpp"

namespace tavrel::run_progress {
namespace {

using nlohmann::json;

const json& cases() {
  static const json generated = [] {
    auto answer = test::run_node_peer("url_cases.mjs", json{{"count", 4000}, {"seed", 20261214}});
    return answer ? *answer : json::array();
  }();
  return generated;
}

// Whether the text has a ".." segment, written plainly or percent-encoded.
bool climbs_above_root(const std::string& input) {
  const std::string lower = base::ascii_lowercase(input);
  return lower.find("..") != std::string::npos || lower.find("%2e") != std::string::npos;
}

std::string port_text(const config::Url& url) {
  return url.port ? std::to_string(*url.port) : std::string();
}

TEST(UrlDifferentialTest, ReadsAndWritesUrlsAsNodeDoes) {
  ASSERT_GE(cases().size(), 4000u);
  std::size_t accepted = 0, refused_by_node_only = 0, known_divergences = 0;
  for (const json& c : cases()) {
    const std::string input = c["input"];
    auto url = config::parse_url(input);
    if (!c["ok"].get<bool>()) {
      // Node refuses it: so should we; a reader more lenient than Node's is still counted.
      refused_by_node_only += url.has_value();
      EXPECT_FALSE(url) << input << " read as " << (url ? config::serialize_url(*url) : "");
      continue;
    }
    ++accepted;
    ASSERT_TRUE(url) << input << ": " << url.error();
    // Node 20 drops the path of a non-special URL whose ".." climbs above its root
    // ("foo://h/.." is "foo://h" there); the Standard keeps one empty segment ("foo://h/"), as
    // we do. Only that case is let through.
    if (!url->special() && url->segments == std::vector<std::string>{""} &&
        c["pathname"] == "" && climbs_above_root(input)) {
      ++known_divergences;
      continue;
    }
    EXPECT_EQ(config::serialize_url(*url), c["href"]) << input;
    EXPECT_EQ(url->scheme + ":", c["protocol"]) << input;
    EXPECT_EQ(url->username, c["username"]) << input;
    EXPECT_EQ(url->password, c["password"]) << input;
    EXPECT_EQ(url->host.value_or(""), c["hostname"]) << input;
    EXPECT_EQ(port_text(*url), c["port"]) << input;
    EXPECT_EQ(url->path(), c["pathname"]) << input;
    const std::string query = url->query.value_or("");
    EXPECT_EQ(query.empty() ? "" : "?" + query, c["search"]) << input;
    const std::string fragment = url->fragment.value_or("");
    EXPECT_EQ(fragment.empty() ? "" : "#" + fragment, c["hash"]) << input;

    const auto pairs = config::form_urlencoded_parse(query);
    ASSERT_EQ(pairs.size(), c["pairs"].size()) << input;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].first, c["pairs"][i][0]) << input;
      EXPECT_EQ(pairs[i].second, c["pairs"][i][1]) << input;
    }
    EXPECT_EQ(config::form_urlencoded_serialize(pairs), c["form"]) << input;
  }
  // The generator covers both sides.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(cases().size() - accepted, 500u);
  EXPECT_EQ(refused_by_node_only, 0u);
  EXPECT_LT(known_divergences, 100u);
}

TEST(UrlDifferentialTest, NoSecretSurvivesRedaction) {
  std::size_t with_secrets = 0;
  for (const json& c : cases()) {
    if (!c["ok"].get<bool>()) continue;
    const std::string input = c["input"];
    auto url = config::parse_url(input);
    ASSERT_TRUE(url) << input;
    const std::string redacted = redact_url(input, *url);
    with_secrets += !c["secrets"].empty();
    for (const json& secret : c["secrets"]) {
      EXPECT_EQ(redacted.find(secret.get<std::string>()), std::string::npos)
          << input << " -> " << redacted;
    }
    // The redacted text is itself a URL, and redacting it again changes nothing.
    auto again = config::parse_url(redacted);
    ASSERT_TRUE(again) << redacted;
    EXPECT_EQ(redact_url(redacted, *again), redacted) << input;
  }
  EXPECT_GT(with_secrets, 500u);
}

}  // namespace
}  // namespace tavrel::run_progress
