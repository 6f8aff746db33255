#include "run_progress/secret_detection.hpp"

#include <gtest/gtest.h>

namespace tavrel::run_progress {
namespace {

TEST(IsSensitiveKeyTest, CredentialWordsAnywhereAndKeyOrSigEndings) {
  struct Case {
    const char* key;
    bool sensitive;
  };
  const Case cases[] = {
      {"$GITHUB_TOKEN", true}, {"--api-key", true},   {"Authorization", true},
      {"X-Api-Key", true},     {"private_key", true}, {"author", true},
      {"OAUTH_CLIENT", true},  {"--private-key", true}, {"x-session-id", true},
      {"TAVREL_PRIVATE_KEY", true}, {"TAVREL_AUTH_TAG", true},
      {"TAVREL_LINK_AGENT_TOKEN", true}, {"TAVREL_KEELBROOK_GRANT_TOKEN", true},
      {"key", true},           {"sig", true},          {"KEY", true},
      {"ssh_sig", true},       {"a_key", true},        {"_key", true},
      {"user", false},         {"name", false},        {"keys", false},
      {"ok", false},           {"keyboard", false},    {"monkey", false},
      {"", false},             {"--", false},          {"$", false},
      {"TAVREL_RELAY_URL", false}, {"TAVREL_REPLY_AUDIENCE", false},
      {"TAVREL_ACP_DISPLAY_NAME", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_key(c.key), c.sensitive) << c.key;
}

}  // namespace
}  // namespace tavrel::run_progress

namespace tavrel::run_progress {
namespace {

TEST(LooksLikeSecretTest, TokenFormsHashesAndMixedWords) {
  const std::string hex40 = "3f786850e387550fdab836ed7e6dc881de23001b";
  const std::string jwt = "eyJ" + std::string(20, 'a') + "." + std::string(18, 'b') + ".c";
  struct Case {
    std::string word;
    bool secret;
  };
  const Case cases[] = {
      {"abc1234", false},                                        // 7 characters
      {hex40, true},                                             // a commit hash
      {"123e4567-e89b-12d3-a456-426614174000", false},           // a UUID
      {"abcdefghijklmnopqrstuvwxyzghijkl", false},               // 32 letters, no digits
      {jwt, true},
      {"eyJ" + std::string(40, 'a'), false},                     // no dots
      {"ghp_" + std::string(16, 'a'), true},                     // 20: at its minimum
      {"ghp_" + std::string(15, 'a'), false},                    // 19: later rules only
      {"glpat-" + std::string(10, 'x'), true},
      {"xoxb-" + std::string(11, 'x'), true},
      {"xoxb-" + std::string(10, 'x'), false},
      {"sk-" + std::string(17, 'x'), true},
      {"sk-" + std::string(16, 'x'), false},
      {"AKIA" + std::string(16, 'X'), true},
      {"AIza" + std::string(25, 'y'), false},                    // Google keys need 30
      {"AIza" + std::string(26, 'y'), true},
      {"nsec1" + std::string(15, 'q'), true},
      {"-----BEGIN", true},
      {"akia" + std::string(16, 'X'), false},                    // prefixes are case-sensitive
      {"Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8", true},                        // rule 7: 24, mixed, digits
      {"Ab1Cd2Ef3Gh4Ij5Kl6Mn7O/", false},                        // slash needs 40
      {"Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8/Ab1Cd2Ef3Gh4Ij5Kl6", true},     // rule 8
      {"a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6", true},                // rule 12: half digits
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ123456", false},               // digits under a fifth
      {"12345678901234567890123456789012", true},                // all digits: hex
      {"1234567890123456789012345678901z", false},               // over four fifths
      {"\xc3\xa9" "b1Cd2Ef3Gh4Ij5Kl6Mn7Op8qq", false},          // accented letter
      {"ghp_\xc3\xa9" + std::string(15, 'a'), true},             // known form first
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_secret(c.word), c.secret) << c.word;
}

std::string redacted(std::string_view text) {
  auto url = config::parse_url(text);
  EXPECT_TRUE(url) << text;
  return url ? redact_url(text, *url) : std::string();
}

TEST(RedactUrlTest, SecretsGoAndCleanUrlsStayByteForByte) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // Nothing secret: the input, not the parser's normal form.
      {"HTTPS://Example.COM", "HTTPS://Example.COM"},
      {"https://example.com/a/../b?q=1#top", "https://example.com/a/../b?q=1#top"},
      // User info only: gone, the rest as the parser writes it.
      {"https://user:pw@Example.com/a b?q=x y#f", "https://example.com/a%20b?q=x%20y#f"},
      {"https://user@example.com", "https://example.com/"},
      // A sensitive key: only its value is replaced, every pair is written form-urlencoded.
      {"https://e.com/p?a=x%20y&token=abc&b=c", "https://e.com/p?a=x+y&token=redacted&b=c"},
      {"https://e.com/?q=3f786850e387550fdab836ed7e6dc881de23001b&x",
       "https://e.com/?q=redacted&x="},
      {"https://e.com/a#3f786850e387550fdab836ed7e6dc881de23001b", "https://e.com/a"},
      {"https://e.com/files/3f786850e387550fdab836ed7e6dc881de23001b/raw",
       "https://e.com/files/redacted/raw"},
      {"postgres://admin:hunter2@db.internal:5432/app", "postgres://db.internal:5432/app"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavrel::run_progress
