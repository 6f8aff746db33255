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
