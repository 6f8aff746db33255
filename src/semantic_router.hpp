// The turn router: an optional fast path in front of the agent. Before a turn, the turn runner
// may hand it the person's message and the agent's persona instructions; the router asks a small
// language model, through one strict structured-output request, whether the message can be
// answered at once. Only a confident, well-formed answer (`RouteOutcome::direct_response`) is
// ever used; every other reply and every failure means the agent runs the turn.
//
// Configured from the environment only (`RouterConfig::from_lookup`): a missing or invalid
// setting disables the router (with a warning where the setting was clearly meant), it never
// stops the harness. Providers: OpenAI and Azure OpenAI (Responses interface), OpenRouter
// (chat-completions interface).
//
// A `SemanticRouter` is immutable after construction and shared read-only by every turn task
// (through a shared pointer); `route` may run from many tasks at once over the one HTTP client.
// It sends the provider's API key in a header, so it only ever talks HTTPS, and it follows no
// redirect at all: a 3xx answer is an error and the key goes nowhere else. The key is held in
// wiping secret storage and never logged. Log events use the target "semantic_router".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "http/http.hpp"
#include "runtime/poll.hpp"

namespace tavrel::semantic_router {

inline constexpr std::string_view kLogTarget = "semantic_router";

// Limits of the router's one request.
inline constexpr auto kConnectTimeout = std::chrono::seconds(2);
inline constexpr auto kRequestTimeout = std::chrono::seconds(4);

inline constexpr std::size_t kMaxApiKeyBytes = 4096;
inline constexpr std::size_t kMaxModelBytes = 128;
inline constexpr std::size_t kMaxMessageBytes = 16384;
inline constexpr std::size_t kMaxPersonaBytes = 12288;
inline constexpr std::size_t kMaxResponseBytes = 65536;
inline constexpr int kMaxOutputTokens = 1024;
// A direct answer needs at least this confidence.
inline constexpr double kDirectResponseConfidence = 0.9;

inline constexpr std::string_view kDefaultModel = "gpt-6-luna";
inline constexpr std::string_view kDefaultReasoningEffort = "low";
inline constexpr std::string_view kSchemaName = "tavrel_semantic_route";

enum class RouterProvider { OpenAi, AzureOpenAi, OpenRouter };

// "openai", "azure_openai", "openrouter".
std::string_view label(RouterProvider provider);

// Reads one setting: none when unset. The router itself treats a value that is not valid UTF-8
// or blank after trimming as absent.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct RouterConfig {
  RouterProvider provider = RouterProvider::OpenAi;
  base::SecretString api_key;  // 1 to 4096 bytes
  std::string request_url;
  std::string model;  // 1 to 128 bytes
  std::string reasoning_effort;

  // The validated settings, or none (router disabled); logs why when a setting was meant but
  // is unusable.
  static std::optional<RouterConfig> from_lookup(const EnvLookup& lookup);
};

enum class Route { DirectResponse, SelectedHarness };

// The model's structured answer.
struct RouteDecision {
  Route route = Route::SelectedHarness;
  double confidence = 0;
  std::optional<std::string> response;
};

struct RouteOutcome {
  enum class Kind { SelectedHarness, DirectResponse };
  Kind kind = Kind::SelectedHarness;
  std::string response;  // DirectResponse only: trimmed, 1 to 65536 bytes

  static RouteOutcome selected_harness() { return {}; }
  static RouteOutcome direct_response(std::string text) {
    return {Kind::DirectResponse, std::move(text)};
  }
  bool is_direct() const { return kind == Kind::DirectResponse; }
  friend bool operator==(const RouteOutcome&, const RouteOutcome&) = default;
};

struct RouterError {
  enum class Kind { Timeout, Transport, Http, InvalidJson, Contract };
  Kind kind = Kind::Transport;
  std::uint16_t status = 0;  // Http only

  // "router request timed out", "router transport failed", "router returned HTTP {}",
  // "router response was not valid JSON", "router structured output violated its contract".
  std::string to_string() const;
  friend bool operator==(const RouterError&, const RouterError&) = default;
};

// The decision schema sent with every request.
nlohmann::json route_schema();
// The router's instructions to the model.
std::string_view router_prompt();

// The structured text of a Responses reply: the first "output_text" of the first "message"
// item that has one, untrimmed.
std::optional<std::string> extract_output_text(const nlohmann::json& reply);
// The structured text of a chat-completions reply: "/choices/0/message/content", trimmed; none
// when blank.
std::optional<std::string> extract_chat_text(const nlohmann::json& reply);

// Reads a decision strictly: an object with exactly the known keys (no unknown or repeated key,
// nothing after it), "route" and "confidence" required.
expected<RouteDecision, RouterError> read_route_decision(std::string_view text);
// Applies the decision contract.
expected<RouteOutcome, RouterError> into_outcome(RouteDecision decision);

class SemanticRouter {
 public:
  // The router configured by the process environment, or null (disabled).
  static std::shared_ptr<const SemanticRouter> from_environment();

  // `client` must not follow redirects (the program's client never does). `timeout` bounds
  // each request; tests pass a short one.
  SemanticRouter(RouterConfig config, std::shared_ptr<http::Transport> client,
                 std::chrono::milliseconds timeout = kRequestTimeout);

  const RouterConfig& config() const { return config_; }

  // At most one HTTP request. A message that is blank or longer than 16384 bytes is left to the
  // agent without asking. The router must stay alive until the call has ended (callers hold it
  // through a shared pointer).
  runtime::awaitable<expected<RouteOutcome, RouterError>> route(
      std::optional<std::string> persona_instructions, std::string message) const;

  // The request bodies for the two interfaces; object keys come out sorted.
  nlohmann::json responses_request(const nlohmann::json& router_input) const;
  nlohmann::json chat_request(const nlohmann::json& router_input) const;

 private:
  RouterConfig config_;
  std::shared_ptr<http::Transport> client_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tavrel::semantic_router
