/*
 * Builds one bearer-authorised POST to the routing path of a loopback proxy and turns every
 * failure into no route. `proxy_url` validates the base URL read from the environment. `decide`
 * also reads the key, then sends through the caller's transport or the shared one from
 * `process_client`.
 */
#include "task_routing/decide.hpp"

#include <mutex>

#include "base/secret.hpp"
#include "config/url_host.hpp"
#include "http/client.hpp"
#include "process_env.hpp"

namespace tavrel::task_routing {
namespace {

namespace wire = keelbrook::task_routing;

// Built on first use and kept for the process; null when building it failed. It keeps no idle
// connection: a pooled one would belong to the runtime that made it, and this client outlives
// any runtime.
std::shared_ptr<http::Transport> process_client() {
  // A function-local static is initialised once, even with concurrent first calls. A failed build
  // is kept as null, so every later call without a client of its own yields no route.
  static const std::shared_ptr<http::Transport> client = [] {
    http::ClientOptions options;
    options.request_timeout = kDecideTimeout;
    options.max_idle_per_origin = 0;
    auto built = http::Client::create(options);
    return built ? std::shared_ptr<http::Transport>(std::move(*built)) : nullptr;
  }();
  return client;
}

}  // namespace

bool enabled() { return process_env::switch_on(kSwitchVar); }

std::optional<std::string> proxy_url(std::string_view base) {
  auto url = config::parse_special_url(base);
  if (!url) return std::nullopt;
  if (url->scheme != "http" || url->host != "127.0.0.1" || url->path != "/v1" ||
      !url->username.empty() || !url->password.empty()) {
    return std::nullopt;
  }
  std::string out = "http://127.0.0.1";
  if (url->port) out += ":" + std::to_string(*url->port);
  return out + std::string(kRoutingPath);
}

runtime::awaitable<std::optional<wire::TaskRoute>> decide(wire::TaskInput input,
                                                          DecideOptions options) {
  auto base = process_env::unicode_var(kBaseUrlVar);
  if (!base) co_return std::nullopt;
  auto url = proxy_url(*base);
  if (!url) co_return std::nullopt;
  auto key = process_env::unicode_var(kApiKeyVar);
  if (!key) co_return std::nullopt;
  // The header value is built in a secret string, and the plain copy of the key is wiped at once.
  base::SecretString bearer("Bearer ");
  bearer.append(*key);
  base::secure_wipe(key->data(), key->size());

  std::shared_ptr<http::Transport> client = options.client ? options.client : process_client();
  if (!client) co_return std::nullopt;

  http::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.secret_headers.push_back({"Authorization", std::move(bearer)});
  request.body = wire::write_task_input(input);
  request.timeout = options.timeout;

  auto sending = client->send(std::move(request));
  auto response = co_await std::move(sending);
  // A transport error and a non-success status are treated alike, as no route.
  if (!response || !response->is_success()) co_return std::nullopt;
  auto route = wire::read_task_route(response->body);
  if (!route) co_return std::nullopt;
  co_return std::move(*route);
}

}  // namespace tavrel::task_routing
