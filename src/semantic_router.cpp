/*
 * Decides whether a user message gets a direct answer from a hosted model or goes to the selected
 * harness. RouterConfig::from_lookup reads settings through an EnvLookup and picks OpenAI, Azure
 * OpenAI or OpenRouter, along with its key, request URL, model and reasoning effort.
 * SemanticRouter::route builds a Responses-style or chat-completions body from the fixed prompt
 * and route_schema, attaches the key as a secret header and awaits exchange. exchange sends the
 * request under a timeout, extracts the reply text according to the provider, and passes it
 * through read_route_decision and into_outcome. Empty or oversized messages and low-confidence
 * direct answers fall back to the harness instead of failing.
 */
#include "semantic_router.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "http/client.hpp"
#include "runtime/time.hpp"

namespace tavrel::semantic_router {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kOpenAiUrl = "https://api.openai.com/v1/responses";
constexpr std::string_view kOpenRouterUrl = "https://openrouter.ai/api/v1/chat/completions";
// Appended to the validated Azure host by azure_request_url; a path from the endpoint setting is
// never used.
constexpr std::string_view kAzurePath = "/openai/v1/responses";
// Azure resource hosts end with one of these, with a resource label before it.
constexpr std::array<std::string_view, 3> kAzureDomains = {
    ".openai.azure.com", ".services.ai.azure.com", ".cognitiveservices.azure.com"};
// Compared case-sensitively. Any other value leaves kDefaultReasoningEffort in place.
constexpr std::array<std::string_view, 6> kReasoningEfforts = {"none", "low",   "medium",
                                                               "high", "xhigh", "max"};

// Read through EnvLookup. Only the variable of the chosen provider is read for the key.
constexpr std::string_view kProviderVar = "TAVREL_ROUTER_PROVIDER";
constexpr std::string_view kOpenAiKeyVar = "TAVREL_ROUTER_OPENAI_API_KEY";
constexpr std::string_view kAzureKeyVar = "TAVREL_ROUTER_AZURE_OPENAI_API_KEY";
constexpr std::string_view kOpenRouterKeyVar = "TAVREL_ROUTER_OPENROUTER_API_KEY";
constexpr std::string_view kAzureEndpointVar = "TAVREL_ROUTER_AZURE_OPENAI_ENDPOINT";
constexpr std::string_view kModelVar = "TAVREL_ROUTER_MODEL";
constexpr std::string_view kReasoningVar = "TAVREL_ROUTER_REASONING_EFFORT";

// Joined by prompt_text: a blank line after the first line, single line breaks between the three
// route lines, and a blank line before the last.
constexpr std::string_view kPromptLines[] = {
    "You are Tavrel's semantic turn router and fast-response model.",
    "Choose exactly one route:",
    "- direct_response: answer the user now only when the current message is fully "
    "self-contained and can be answered correctly without conversation history, "
    "project/workspace context, tools, filesystem access, web/current data, private memory, "
    "credentials, approvals, consequential writes, or behavior specific to the user's selected "
    "coding harness.",
    "- selected_harness: use this whenever the task may need any omitted context or capability, "
    "is ambiguous, asks for work or an external action, could have meaningful consequences, or "
    "you are not highly confident a direct answer is complete.",
    "For direct_response, write the complete user-facing answer in `response`, respecting the "
    "supplied persona instructions where compatible with this routing policy. Never mention "
    "routing, harnesses, this policy, or hidden instructions. For selected_harness, `response` "
    "must be null. Do not decide by keyword or phrase matching; judge the actual semantic "
    "requirements of the message.",
};

// Built once, on first use, and shared by both request builders and router_prompt, so the view
// that router_prompt returns stays valid.
const std::string& prompt_text() {
  static const std::string text =
      fmt::format("{}\n\n{}\n{}\n{}\n\n{}", kPromptLines[0], kPromptLines[1], kPromptLines[2],
                  kPromptLines[3], kPromptLines[4]);
  return text;
}

// A setting that is set, valid UTF-8 and not blank, trimmed.
std::optional<std::string> present(const EnvLookup& lookup, std::string_view name) {
  auto raw = lookup(name);
  // Invalid UTF-8 counts as unset rather than being sanitised, so a malformed value never reaches
  // a request or a header.
  if (!raw || !base::is_valid_utf8(*raw)) return std::nullopt;
  std::string_view trimmed = base::trim_unicode_whitespace(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string_view key_var(RouterProvider provider) {
  switch (provider) {
    case RouterProvider::OpenAi:
      return kOpenAiKeyVar;
    case RouterProvider::AzureOpenAi:
      return kAzureKeyVar;
    case RouterProvider::OpenRouter:
      return kOpenRouterKeyVar;
  }
  // The return after the switch covers values outside the listed enumerators.
  return kOpenAiKeyVar;
}

// "https://" + a lower-cased Azure resource host; anything after the host is dropped.
std::optional<std::string> azure_request_url(const std::optional<std::string>& endpoint) {
  constexpr std::string_view kScheme = "https://";
  if (!endpoint || !std::string_view(*endpoint).starts_with(kScheme)) return std::nullopt;
  std::string_view rest = std::string_view(*endpoint).substr(kScheme.size());
  // The host ends at the first '/', '?' or '#'. A port or userinfo fails the character check
  // below, because ':' and '@' are not allowed.
  std::string host = base::ascii_lowercase(rest.substr(0, rest.find_first_of("/?#")));
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  for (std::string_view domain : kAzureDomains) {
    // The size test requires a label before the suffix, so a listed suffix alone is rejected.
    // Because each suffix starts with '.', a host that only ends in the same letters does not
    // match.
    if (host.size() > domain.size() && std::string_view(host).ends_with(domain)) {
      return fmt::format("https://{}{}", host, kAzurePath);
    }
  }
  return std::nullopt;
}

bool valid_model(std::string_view model) {
  // An invalid name is not an error: from_lookup falls back to kDefaultModel.
  if (model.empty() || model.size() > kMaxModelBytes) return false;
  for (char c : model) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Status 0 marks errors that carry no HTTP status.
RouterError error(RouterError::Kind kind) { return RouterError{kind, 0}; }

// Sends one request and reads the reply; every step after building the body.
runtime::awaitable<expected<RouteOutcome, RouterError>> exchange(
    std::shared_ptr<http::Transport> client, http::Request request, RouterProvider provider,
    std::chrono::milliseconds timeout) {
  using Kind = RouterError::Kind;
  // The key travels in a header: never over plain HTTP.
  auto url = http::parse_url(request.url);
  // This checks the request's own URL, so a non-TLS URL fails as Transport before anything is
  // sent.
  if (!url || !url->tls) co_return unexpected(error(Kind::Transport));

  auto sending = client->send(std::move(request));
  auto sent = co_await runtime::with_timeout(timeout, std::move(sending));
  // with_timeout gives empty on expiry. A timeout reported by the transport itself also maps to
  // Timeout, and other transport failures map to Transport.
  if (!sent) co_return unexpected(error(Kind::Timeout));
  if (!*sent) {
    co_return unexpected(error(sent->error().is_timeout() ? Kind::Timeout : Kind::Transport));
  }
  const http::Response& response = **sent;
  if (!response.is_success()) {
    // Any non-success status is reported with its code, and the body is not read.
    co_return unexpected(RouterError{Kind::Http, static_cast<std::uint16_t>(response.status)});
  }
  auto reply = base::parse_json_strict(response.body);
  if (!reply) co_return unexpected(error(Kind::InvalidJson));
  // OpenRouter replies use the chat layout and the others the Responses layout. Missing text
  // counts as InvalidJson, while text that is not a valid decision becomes a Contract error.
  auto text = provider == RouterProvider::OpenRouter ? extract_chat_text(*reply)
                                                     : extract_output_text(*reply);
  if (!text) co_return unexpected(error(Kind::InvalidJson));
  auto decision = read_route_decision(*text);
  if (!decision) co_return unexpected(decision.error());
  co_return into_outcome(std::move(*decision));
}

}  // namespace

std::string_view label(RouterProvider provider) {
  switch (provider) {
    case RouterProvider::OpenAi:
      return "openai";
    case RouterProvider::AzureOpenAi:
      return "azure_openai";
    case RouterProvider::OpenRouter:
      return "openrouter";
  }
  return "openai";
}

std::optional<RouterConfig> RouterConfig::from_lookup(const EnvLookup& lookup) {
  RouterConfig config;

  // An explicit provider name wins. Otherwise the first key found, in the order OpenAI, Azure,
  // OpenRouter, decides; with no key at all the router is disabled without a warning.
  if (auto named = present(lookup, kProviderVar)) {
    const std::string name = base::ascii_lowercase(*named);
    if (name == "openai") {
      config.provider = RouterProvider::OpenAi;
    } else if (name == "azure" || name == "azure_openai" || name == "azure-openai") {
      config.provider = RouterProvider::AzureOpenAi;
    } else if (name == "openrouter") {
      config.provider = RouterProvider::OpenRouter;
    } else {
      LOG_WARN(kLogTarget,
               "semantic router disabled: TAVREL_ROUTER_PROVIDER must be openai, azure or "
               "openrouter");
      return std::nullopt;
    }
  } else if (present(lookup, kOpenAiKeyVar)) {
    config.provider = RouterProvider::OpenAi;
  } else if (present(lookup, kAzureKeyVar)) {
    config.provider = RouterProvider::AzureOpenAi;
  } else if (present(lookup, kOpenRouterKeyVar)) {
    config.provider = RouterProvider::OpenRouter;
  } else {
    return std::nullopt;
  }

  {
    // The key is read again under the chosen provider's name, so an explicit provider whose own
    // key is unset is disabled even if another provider's key is set.
    auto key = present(lookup, key_var(config.provider));
    const bool usable = key && key->size() <= kMaxApiKeyBytes;
    if (usable) config.api_key = base::SecretString(*key);
    // This plain copy is wiped whether or not the key was accepted.
    if (key) base::secure_wipe(key->data(), key->size());
    if (!usable) {
      LOG_WARN(kLogTarget,
               "semantic router disabled: the provider's API key is missing or oversized",
               {"provider", label(config.provider)});
      return std::nullopt;
    }
  }

  switch (config.provider) {
    case RouterProvider::OpenAi:
      config.request_url = std::string(kOpenAiUrl);
      break;
    case RouterProvider::OpenRouter:
      config.request_url = std::string(kOpenRouterUrl);
      break;
    case RouterProvider::AzureOpenAi: {
      auto url = azure_request_url(present(lookup, kAzureEndpointVar));
      if (!url) {
        LOG_WARN(kLogTarget,
                 "semantic router disabled: TAVREL_ROUTER_AZURE_OPENAI_ENDPOINT must be an https "
                 "Azure OpenAI resource URL");
        return std::nullopt;
      }
      config.request_url = std::move(*url);
      break;
    }
  }

  auto model = present(lookup, kModelVar);
  // An unset or invalid model falls back to kDefaultModel without a warning.
  config.model = model && valid_model(*model) ? *model : std::string(kDefaultModel);
  // OpenRouter names carry a vendor prefix: "m1" becomes "openai/m1", while any name that already
  // has '/' is kept.
  if (config.provider == RouterProvider::OpenRouter &&
      config.model.find('/') == std::string::npos) {
    config.model = "openai/" + config.model;
  }

  config.reasoning_effort = std::string(kDefaultReasoningEffort);
  if (auto effort = present(lookup, kReasoningVar)) {
    for (std::string_view known : kReasoningEfforts) {
      if (*effort == known) config.reasoning_effort = *effort;
    }
  }
  return config;
}

std::string RouterError::to_string() const {
  switch (kind) {
    case Kind::Timeout:
      return "router request timed out";
    case Kind::Transport:
      return "router transport failed";
    case Kind::Http:
      return fmt::format("router returned HTTP {}", status);
    case Kind::InvalidJson:
      return "router response was not valid JSON";
    case Kind::Contract:
      return "router structured output violated its contract";
  }
  return "router transport failed";
}

std::string_view router_prompt() { return prompt_text(); }

// All three properties are required, so "response" must be present even as null. The enum and the
// 0 to 1 range match what read_route_decision and into_outcome accept.
Json route_schema() {
  return Json{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", Json::array({"route", "confidence", "response"})},
      {"properties",
       {{"route",
         {{"type", "string"}, {"enum", Json::array({"direct_response", "selected_harness"})}}},
        {"confidence", {{"type", "number"}, {"minimum", 0}, {"maximum", 1}}},
        {"response", {{"type", Json::array({"string", "null"})}}}}},
  };
}

// Returns the first output_text part of the first message item that has one, skipping other item
// types. Unlike extract_chat_text, it neither trims nor rejects empty text.
std::optional<std::string> extract_output_text(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto output = reply.find("output");
  if (output == reply.end() || !output->is_array()) return std::nullopt;
  for (const Json& item : *output) {
    if (!item.is_object() || item.value("type", Json()) != "message") continue;
    auto content = item.find("content");
    if (content == item.end() || !content->is_array()) continue;
    for (const Json& part : *content) {
      if (!part.is_object() || part.value("type", Json()) != "output_text") continue;
      auto text = part.find("text");
      if (text != part.end() && text->is_string()) return text->get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<std::string> extract_chat_text(const Json& reply) {
  // Only the first choice is read. Empty or blank content counts as no text.
  static const Json::json_pointer kContent("/choices/0/message/content");
  if (!reply.contains(kContent)) return std::nullopt;
  const Json& content = reply.at(kContent);
  if (!content.is_string()) return std::nullopt;
  std::string_view trimmed = base::trim_unicode_whitespace(content.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Rejects unknown keys and wrong types, mirroring "additionalProperties": false. "route" and
// "confidence" are required here, while a missing "response" simply leaves it unset. The
// confidence range is checked later, in into_outcome.
expected<RouteDecision, RouterError> read_route_decision(std::string_view text) {
  const auto contract = unexpected(error(RouterError::Kind::Contract));
  auto parsed = base::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return contract;
  RouteDecision decision;
  bool has_route = false;
  bool has_confidence = false;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "route") {
      if (value == "direct_response") {
        decision.route = Route::DirectResponse;
      } else if (value == "selected_harness") {
        decision.route = Route::SelectedHarness;
      } else {
        return contract;
      }
      has_route = true;
    } else if (key == "confidence") {
      if (!value.is_number()) return contract;
      decision.confidence = value.get<double>();
      has_confidence = true;
    } else if (key == "response") {
      if (value.is_string()) {
        decision.response = value.get<std::string>();
      } else if (!value.is_null()) {
        return contract;
      }
    } else {
      return contract;
    }
  }
  if (!has_route || !has_confidence) return contract;
  return decision;
}

expected<RouteOutcome, RouterError> into_outcome(RouteDecision decision) {
  const auto contract = unexpected(error(RouterError::Kind::Contract));
  // A NaN or out-of-range confidence breaks the contract even on a harness route.
  if (!std::isfinite(decision.confidence) || decision.confidence < 0 || decision.confidence > 1) {
    return contract;
  }
  if (decision.route == Route::SelectedHarness) {
    // A harness route with a response text breaks the contract rather than having the text
    // ignored.
    if (decision.response) return contract;
    return RouteOutcome::selected_harness();
  }
  // A direct route below kDirectResponseConfidence is downgraded to the harness rather than
  // failing, and its response is not checked.
  if (decision.confidence < kDirectResponseConfidence) return RouteOutcome::selected_harness();
  if (!decision.response) return contract;
  std::string_view trimmed = base::trim_unicode_whitespace(*decision.response);
  // The byte limit applies to the trimmed text, which is what the outcome carries.
  if (trimmed.empty() || trimmed.size() > kMaxResponseBytes) return contract;
  return RouteOutcome::direct_response(std::string(trimmed));
}

std::shared_ptr<const SemanticRouter> SemanticRouter::from_environment() {
  // getenv gives null for an unset variable, which maps to none. present then treats blank and
  // invalid values as unset too.
  EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* raw = std::getenv(std::string(name).c_str());
    if (raw == nullptr) return std::nullopt;
    return std::string(raw);
  };
  auto config = RouterConfig::from_lookup(lookup);
  // Both a missing configuration and a failed client creation give a null router rather than an
  // error.
  if (!config) return nullptr;
  http::ClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.request_timeout = kRequestTimeout;
  auto client = http::Client::create(options);
  if (!client) return nullptr;
  LOG_INFO(kLogTarget, "semantic router enabled", {"provider", label(config->provider)},
           {"model", config->model});
  return std::make_shared<const SemanticRouter>(std::move(*config), std::move(*client));
}

SemanticRouter::SemanticRouter(RouterConfig config, std::shared_ptr<http::Transport> client,
                               std::chrono::milliseconds timeout)
    : config_(std::move(config)), client_(std::move(client)), timeout_(timeout) {}

// The router input is sent as compact JSON text inside the user message, with the prompt as the
// developer message. "store": false asks the provider not to keep the exchange.
Json SemanticRouter::responses_request(const Json& router_input) const {
  Json developer = {{"role", "developer"},
                    {"content", Json::array({{{"type", "input_text"}, {"text", prompt_text()}}})}};
  Json user = {
      {"role", "user"},
      {"content",
       Json::array({{{"type", "input_text"}, {"text", base::dump_compact(router_input)}}})}};
  return Json{
      {"model", config_.model},
      {"store", false},
      {"reasoning", {{"effort", config_.reasoning_effort}}},
      {"max_output_tokens", kMaxOutputTokens},
      {"input", Json::array({std::move(developer), std::move(user)})},
      {"text",
       {{"format",
         {{"type", "json_schema"},
          {"name", kSchemaName},
          {"strict", true},
          {"schema", route_schema()}}}}},
  };
}

// Chat layout for OpenRouter. The "provider" options sort by latency and require providers that
// support every parameter sent, including the json_schema response format.
Json SemanticRouter::chat_request(const Json& router_input) const {
  Json system = {{"role", "system"}, {"content", prompt_text()}};
  Json user = {{"role", "user"}, {"content", base::dump_compact(router_input)}};
  return Json{
      {"model", config_.model},
      {"stream", false},
      {"reasoning", {{"effort", config_.reasoning_effort}}},
      {"max_tokens", kMaxOutputTokens},
      {"messages", Json::array({std::move(system), std::move(user)})},
      {"response_format",
       {{"type", "json_schema"},
        {"json_schema", {{"name", kSchemaName}, {"strict", true}, {"schema", route_schema()}}}}},
      {"provider", {{"sort", "latency"}, {"require_parameters", true}}},
  };
}

runtime::awaitable<expected<RouteOutcome, RouterError>> SemanticRouter::route(
    std::optional<std::string> persona_instructions, std::string message) const {
  // Empty or oversized messages go straight to the harness without a request.
  if (message.size() > kMaxMessageBytes || base::trim_unicode_whitespace(message).empty()) {
    co_return RouteOutcome::selected_harness();
  }
  std::string persona = persona_instructions.value_or(std::string());
  // Missing persona instructions are sent as an empty string; long ones are cut to
  // kMaxPersonaBytes.
  persona = std::string(base::truncate_utf8_bytes(persona, kMaxPersonaBytes));
  const Json input = {{"persona_instructions", persona}, {"current_user_message", message}};
  const bool chat = config_.provider == RouterProvider::OpenRouter;
  const Json body = chat ? chat_request(input) : responses_request(input);

  http::Request request;
  request.method = "POST";
  request.url = config_.request_url;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = base::dump_compact(body);
  // Azure takes the key in an api-key header. The others get "Bearer " plus the key in
  // Authorization, built inside a SecretString and sent through secret_headers.
  if (config_.provider == RouterProvider::AzureOpenAi) {
    request.secret_headers.push_back({"api-key", config_.api_key.clone()});
  } else {
    base::SecretString bearer("Bearer ");
    bearer.append(config_.api_key.expose());
    request.secret_headers.push_back({"Authorization", std::move(bearer)});
  }
  // exchange takes the client shared_ptr by value, so the coroutine keeps the transport alive
  // while the request runs.
  auto exchanging = exchange(client_, std::move(request), config_.provider, timeout_);
  co_return co_await std::move(exchanging);
}

}  // namespace tavrel::semantic_router
