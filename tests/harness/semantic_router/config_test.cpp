// The turn router's configuration from the environment: provider choice, key, request URL,
// model and reasoning effort, and the warnings that say why the router is off.
#include <gtest/gtest.h>

#include <map>

#include "base/log.hpp"
#include "harness/config/env_guard.hpp"
#include "semantic_router.hpp"

namespace tavrel::semantic_router {
namespace {

using log::Level;
using Env = std::map<std::string, std::string>;

// Each warning text is matched exactly against the single record a failed configuration logs.
constexpr std::string_view kProviderWarning =
    "semantic router disabled: TAVREL_ROUTER_PROVIDER must be openai, azure or openrouter";
constexpr std::string_view kKeyWarning =
    "semantic router disabled: the provider's API key is missing or oversized";
constexpr std::string_view kEndpointWarning =
    "semantic router disabled: TAVREL_ROUTER_AZURE_OPENAI_ENDPOINT must be an https Azure "
    "OpenAI resource URL";

// Serves the map as the environment; an absent name gives nullopt, so each row controls exactly
// which variables exist.
std::optional<RouterConfig> configure(const Env& env) {
  return RouterConfig::from_lookup([&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// A named resource under an accepted domain, used wherever a valid endpoint is needed.
const std::string kAzureHost = "my-res.openai.azure.com";

TEST(RouterConfig, ProviderChoice) {
  struct Case {
    const char* what;
    Env env;
    std::optional<RouterProvider> provider;
    std::string_view warning;  // empty: no warning
  };
  // Provider names are trimmed and matched without regard to case, and azure accepts several
  // spellings. Without a provider name, a present key decides: OpenAI before OpenRouter, Azure
  // before OpenRouter, and a blank value counts as absent. A named provider without its own key, a
  // key over 4096 bytes or a key that is not UTF-8 gives the key warning.
  const Case cases[] = {
      {"mixed case with blanks",
       {{"TAVREL_ROUTER_PROVIDER", " OpenAI \t"}, {"TAVREL_ROUTER_OPENAI_API_KEY", "k"}},
       RouterProvider::OpenAi,
       {}},
      {"hyphenated azure",
       {{"TAVREL_ROUTER_PROVIDER", "Azure-OpenAI"},
        {"TAVREL_ROUTER_AZURE_OPENAI_API_KEY", "k"},
        {"TAVREL_ROUTER_AZURE_OPENAI_ENDPOINT", "https://" + kAzureHost}},
       RouterProvider::AzureOpenAi,
       {}},
      {"azure",
       {{"TAVREL_ROUTER_PROVIDER", "AZURE"},
        {"TAVREL_ROUTER_AZURE_OPENAI_API_KEY", "k"},
        {"TAVREL_ROUTER_AZURE_OPENAI_ENDPOINT", "https://" + kAzureHost}},
       RouterProvider::AzureOpenAi,
       {}},
      {"azure_openai",
       {{"TAVREL_ROUTER_PROVIDER", "azure_openai"},
        {"TAVREL_ROUTER_AZURE_OPENAI_API_KEY", "k"},
        {"TAVREL_ROUTER_AZURE_OPENAI_ENDPOINT", "https://" + kAzureHost}},
       RouterProvider::AzureOpenAi,
       {}},
      {"unknown provider with keys",
       {{"TAVREL_ROUTER_PROVIDER", "anthropic"}, {"TAVREL_ROUTER_OPENAI_API_KEY", "k"}},
       std::nullopt,
       kProviderWarning},
      {"first key decides",
       {{"TAVREL_ROUTER_OPENROUTER_API_KEY", "k"}, {"TAVREL_ROUTER_OPENAI_API_KEY", "k"}},
       RouterProvider::OpenAi,
       {}},
      {"azure key before openrouter key",
       {{"TAVREL_ROUTER_OPENROUTER_API_KEY", "k"},
        {"TAVREL_ROUTER_AZURE_OPENAI_API_KEY", "k"},
        {"TAVREL_ROUTER_AZURE_OPENAI_ENDPOINT", "https://" + kAzureHost}},
       RouterProvider::AzureOpenAi,
       {}},
      {"blank key is absent",
       {{"TAVREL_ROUTER_OPENAI_API_KEY", "  "}, {"TAVREL_ROUTER_OPENROUTER_API_KEY", "k"}},
       RouterProvider::OpenRouter,
       {}},
      {"nothing set", {}, std::nullopt, {}},
      {"blank provider is absent", {{"TAVREL_ROUTER_PROVIDER", " "}}, std::nullopt, {}},
      {"openrouter without its key",
       {{"TAVREL_ROUTER_PROVIDER", "openrouter"}, {"TAVREL_ROUTER_OPENAI_API_KEY", "k"}},
       std::nullopt,
       kKeyWarning},
      {"key of 4097 bytes",
       {{"TAVREL_ROUTER_OPENAI_API_KEY", std::string(4097, 'k')}},
       std::nullopt,
       kKeyWarning},
      {"key of 4096 bytes",
       {{"TAVREL_ROUTER_OPENAI_API_KEY", std::string(4096, 'k')}},
       RouterProvider::OpenAi,
       {}},
      {"key not UTF-8",
       {{"TAVREL_ROUTER_PROVIDER", "openai"}, {"TAVREL_ROUTER_OPENAI_API_KEY", "\xff"}},
       std::nullopt,
       kKeyWarning},
  };
  for (const Case& c : cases) {
    // A fresh sink per row at trace level, so records from earlier rows never count and a record
    // at any level would be seen.
    log::CaptureSink logs("semantic_router=trace");
    auto config = configure(c.env);
    EXPECT_EQ(config.has_value(), c.provider.has_value()) << c.what;
    if (config && c.provider) {
      EXPECT_EQ(config->provider, *c.provider) << c.what;
    }
    auto records = logs.records();
    // An empty warning means no record at all: a successful or silently absent configuration logs
    // nothing from configure.
    if (c.warning.empty()) {
      EXPECT_TRUE(records.empty()) << c.what;
    } else {
      ASSERT_EQ(records.size(), 1u) << c.what;
      EXPECT_EQ(records[0].level, Level::kWarn) << c.what;
      EXPECT_EQ(records[0].target, "semantic_router") << c.what;
      EXPECT_EQ(records[0].message, c.warning) << c.what;
    }
  }
}

// The first call names openrouter while only the OpenAI key is present, and the second passes an
// oversized key; both warnings carry the provider field, and no rendered record may contain the
// "sk-" prefix that both keys begin with.
TEST(RouterConfig, KeyWarningNamesTheProviderAndNeverTheKey) {
  log::CaptureSink logs("semantic_router=trace");
  // 3 + 4094 = 4097 bytes, one past the 4096-byte limit shown in the provider table.
  const std::string key = "sk-" + std::string(4094, 'z');
  EXPECT_FALSE(configure(
      {{"TAVREL_ROUTER_PROVIDER", "openrouter"}, {"TAVREL_ROUTER_OPENAI_API_KEY", "sk-secret"}}));
  EXPECT_FALSE(configure({{"TAVREL_ROUTER_OPENAI_API_KEY", key}}));
  auto records = logs.find(Level::kWarn, "semantic_router", kKeyWarning);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].field("provider")->value, "openrouter");
  EXPECT_EQ(records[1].field("provider")->value, "openai");
  for (const auto& record : logs.records()) {
    EXPECT_EQ(log::render(record).find("sk-"), std::string::npos);
  }
}

// An Azure endpoint is trimmed and its host lowercased, and its path, query and fragment give way
// to the fixed /openai/v1/responses path. The scheme must be lowercase https, with no port or user
// info, and the host must be a named resource directly under an accepted domain.
TEST(RouterConfig, RequestUrls) {
  struct Case {
    const char* what;
    Env env;
    std::optional<std::string> url;
  };
  auto azure = [](std::string endpoint) {
    return Env{{"TAVREL_ROUTER_AZURE_OPENAI_API_KEY", "k"},
               {"TAVREL_ROUTER_AZURE_OPENAI_ENDPOINT", std::move(endpoint)}};
  };
  const Case cases[] = {
      {"openai", {{"TAVREL_ROUTER_OPENAI_API_KEY", "k"}}, "https://api.openai.com/v1/responses"},
      {"openrouter",
       {{"TAVREL_ROUTER_OPENROUTER_API_KEY", "k"}},
       "https://openrouter.ai/api/v1/chat/completions"},
      {"azure upper case with path and query",
       azure(" https://My-Res.OpenAI.Azure.com/openai/deployments/x?api-version=1#f "),
       "https://my-res.openai.azure.com/openai/v1/responses"},
      {"azure ai services", azure("https://r1.services.ai.azure.com"),
       "https://r1.services.ai.azure.com/openai/v1/responses"},
      {"azure cognitive services", azure("https://r.cognitiveservices.azure.com?x"),
       "https://r.cognitiveservices.azure.com/openai/v1/responses"},
      {"http", azure("http://my-res.openai.azure.com"), std::nullopt},
      {"upper-case scheme", azure("HTTPS://my-res.openai.azure.com"), std::nullopt},
      {"port", azure("https://my-res.openai.azure.com:443/"), std::nullopt},
      {"bare service domain", azure("https://openai.azure.com"), std::nullopt},
      {"dot before the domain only", azure("https://.openai.azure.com"), std::nullopt},
      {"other domain", azure("https://my-res.openai.azure.com.evil.example"), std::nullopt},
      {"user info", azure("https://user@my-res.openai.azure.com"), std::nullopt},
      {"empty host", azure("https:///x"), std::nullopt},
      {"no endpoint", {{"TAVREL_ROUTER_AZURE_OPENAI_API_KEY", "k"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    log::CaptureSink logs("semantic_router=trace");
    auto config = configure(c.env);
    // Comparing through an optional makes a refused config and a wrong URL fail in the same check.
    EXPECT_EQ(config ? std::optional(config->request_url) : std::nullopt, c.url) << c.what;
    // Each refused row, the missing endpoint included, must log the endpoint warning.
    if (!c.url) {
      EXPECT_TRUE(logs.contains(Level::kWarn, "semantic_router", kEndpointWarning)) << c.what;
    }
  }
}

// The model is trimmed and kept only if it has no space and fits in 128 bytes; otherwise the
// default stays. OpenRouter prefixes a bare model with "openai/" but keeps one that already has a
// slash. The effort must match a known lowercase value exactly, or "low" is used.
TEST(RouterConfig, ModelAndReasoningEffort) {
  struct Case {
    const char* what;
    const char* key_var;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::string expected_model;
    std::string expected_effort;
  };
  const char* openai = "TAVREL_ROUTER_OPENAI_API_KEY";
  const char* openrouter = "TAVREL_ROUTER_OPENROUTER_API_KEY";
  const Case cases[] = {
      {"defaults", openai, {}, {}, "gpt-6-luna", "low"},
      {"custom model", openai, " o9-mini:2026.01_a ", "high", "o9-mini:2026.01_a", "high"},
      {"space in the model", openai, "gpt 6", "xhigh", "gpt-6-luna", "xhigh"},
      {"129-byte model", openai, std::string(129, 'm'), "max", "gpt-6-luna", "max"},
      {"128-byte model", openai, std::string(128, 'm'), "none", std::string(128, 'm'), "none"},
      {"openrouter default", openrouter, {}, "medium", "openai/gpt-6-luna", "medium"},
      {"openrouter bare model", openrouter, "gpt-x", {}, "openai/gpt-x", "low"},
      {"openrouter vendor model", openrouter, "vendor/model-1", {}, "vendor/model-1", "low"},
      {"upper-case effort", openai, {}, "HIGH", "gpt-6-luna", "low"},
      {"unknown effort", openai, {}, "extreme", "gpt-6-luna", "low"},
  };
  for (const Case& c : cases) {
    // Only a key variable is set, so the provider follows from the key and no endpoint is needed.
    Env env{{c.key_var, "k"}};
    if (c.model) env["TAVREL_ROUTER_MODEL"] = *c.model;
    if (c.effort) env["TAVREL_ROUTER_REASONING_EFFORT"] = *c.effort;
    auto config = configure(env);
    ASSERT_TRUE(config) << c.what;
    EXPECT_EQ(config->model, c.expected_model) << c.what;
    EXPECT_EQ(config->reasoning_effort, c.expected_effort) << c.what;
    EXPECT_EQ(config->api_key.expose(), "k") << c.what;
  }
}

// Every router variable is unset first so the surrounding environment cannot choose a provider;
// with none set, from_environment returns null and logs nothing.
TEST(RouterConfig, FromTheProcessEnvironment) {
  test::EnvGuard env;
  for (auto name : {"TAVREL_ROUTER_PROVIDER", "TAVREL_ROUTER_OPENAI_API_KEY",
                    "TAVREL_ROUTER_AZURE_OPENAI_API_KEY", "TAVREL_ROUTER_OPENROUTER_API_KEY",
                    "TAVREL_ROUTER_AZURE_OPENAI_ENDPOINT", "TAVREL_ROUTER_MODEL",
                    "TAVREL_ROUTER_REASONING_EFFORT"}) {
    env.unset(name);
  }
  log::CaptureSink logs("semantic_router=trace");
  EXPECT_EQ(SemanticRouter::from_environment(), nullptr);
  EXPECT_TRUE(logs.records().empty());

  // The OpenRouter key alone enables the router, with one info record naming the provider and the
  // default model carrying its "openai/" prefix.
  env.set("TAVREL_ROUTER_OPENROUTER_API_KEY", "sk-or");
  auto router = SemanticRouter::from_environment();
  ASSERT_NE(router, nullptr);
  EXPECT_EQ(router->config().provider, RouterProvider::OpenRouter);
  auto enabled = logs.find(Level::kInfo, "semantic_router", "semantic router enabled");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].field("provider")->value, "openrouter");
  EXPECT_EQ(enabled[0].field("model")->value, "openai/gpt-6-luna");
}

}  // namespace
}  // namespace tavrel::semantic_router
