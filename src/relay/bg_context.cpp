/*
 * Resolves the context's two test hooks: an injected jitter or connector is used when set, else
 * the production jitter or `do_connect` with the context's fields.
 */
#include "relay/bg_context.hpp"

#include "relay/jitter.hpp"

namespace tavrel::relay {

std::chrono::nanoseconds RelayTimings::jittered(std::chrono::nanoseconds d) const {
  return jitter ? jitter(d) : jittered_duration(d);
}

runtime::awaitable<expected<AuthenticatedConnection, RelayError>> RelayContext::connect() const {
  if (connector) co_return co_await connector();
  co_return co_await do_connect(relay_url, auth_tag, keys, timings.connect);
}

}  // namespace tavrel::relay
