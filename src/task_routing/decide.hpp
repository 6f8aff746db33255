// Hosted task routing: the switch, the address of the routing service and the one exchange
// with it (`decide`).
//
// The service sits behind a proxy on the local machine that speaks an OpenAI-compatible base
// URL ("OPENAI_COMPAT_BASE_URL", only "http://127.0.0.1[:port]/v1"); the request carries the
// key "OPENAI_COMPAT_API_KEY" as a bearer token. The switch and both variables are read at each
// call, so a change takes effect for the next message.
//
// `decide` never fails: every failure (no address, no key, no client, transport error, time
// limit, error status, unreadable answer) is no route, which callers treat like an answer with
// every field absent. It logs nothing; the caller logs the outcome. It runs on the caller's
// task over one process-wide HTTP client, built on first use, that uses no proxy, follows no
// redirect and gives each request 2.6 seconds in all.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "keelbrook_protocol/task_routing.hpp"
#include "runtime/poll.hpp"

namespace tavrel::task_routing {

inline constexpr std::string_view kSwitchVar = "TAVREL_ACP_HOSTED_TASK_ROUTING";
inline constexpr std::string_view kBaseUrlVar = "OPENAI_COMPAT_BASE_URL";
inline constexpr std::string_view kApiKeyVar = "OPENAI_COMPAT_API_KEY";
inline constexpr std::string_view kRoutingPath = "/v1/task-routing";
// The whole exchange, connection included.
inline constexpr auto kDecideTimeout = std::chrono::milliseconds(2600);

// "TAVREL_ACP_HOSTED_TASK_ROUTING" is exactly "true".
bool enabled();

// The routing endpoint under a base URL, read as a WHATWG URL: only scheme "http", host
// 127.0.0.1 (in any form the Standard reads as that address), path exactly "/v1", no user name
// or password; any port. Gives "http://127.0.0.1[:port]/v1/task-routing" (query and fragment
// dropped), or none.
std::optional<std::string> proxy_url(std::string_view base);

struct DecideOptions {
  // Null: the process-wide client. Tests put a client of their own here.
  std::shared_ptr<http::Transport> client;
  std::chrono::milliseconds timeout = kDecideTimeout;
};

// Posts the input to the routing service and reads its route; none on any failure and for a
// JSON null answer.
runtime::awaitable<std::optional<keelbrook::task_routing::TaskRoute>> decide(
    keelbrook::task_routing::TaskInput input, DecideOptions options = {});

}  // namespace tavrel::task_routing
