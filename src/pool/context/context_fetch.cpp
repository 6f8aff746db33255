/*
 * Runs a relay query or count under a time limit: each starts the rest client's operation and
 * awaits it through `runtime::with_timeout`, giving the answer, the relay's error, or Elapsed.
 */
#include "pool/context/context_fetch.hpp"

namespace tavrel::pool {

runtime::awaitable<TimedAnswer> query_within(relay::RestClient rest,
                                             std::vector<nostr::Filter> filters,
                                             runtime::Clock::duration limit) {
  // The client and filters are taken by value, so the operation owns them for the whole wait.
  auto query = rest.query(std::move(filters));
  co_return co_await runtime::with_timeout(limit, std::move(query));
}

runtime::awaitable<TimedAnswer> count_within(relay::RestClient rest,
                                             std::vector<nostr::Filter> filters,
                                             runtime::Clock::duration limit) {
  auto count = rest.count(std::move(filters));
  co_return co_await runtime::with_timeout(limit, std::move(count));
}

}  // namespace tavrel::pool
