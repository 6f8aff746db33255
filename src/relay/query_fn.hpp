// A relay search as a plain callable: a list of NIP-01 filters in, the relay's JSON answer or a
// relay error out. Code that only needs answers to searches (the workspace pulse, the workroom
// repositories) takes one of these, so it runs against the relay's HTTP interface in the harness
// and against any source of answers in tests.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/expected.hpp"
#include "nostr/filter.hpp"
#include "relay/relay_error.hpp"
#include "relay/rest_client.hpp"
#include "runtime/poll.hpp"

namespace tavrel::relay {

using QueryFn = std::function<runtime::awaitable<expected<nlohmann::json, RelayError>>(
    std::vector<nostr::Filter>)>;

// Each call is one `RestClient::query` on a copy of `client`.
inline QueryFn query_fn(RestClient client) {
  return [client = std::move(client)](std::vector<nostr::Filter> filters) {
    return client.query(std::move(filters));
  };
}

}  // namespace tavrel::relay
