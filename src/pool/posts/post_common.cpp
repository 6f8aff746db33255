/*
 * Submits one signed event through the relay's HTTP interface and gives up once the given time
 * limit passes.
 */
#include "pool/posts/post_common.hpp"

namespace tavrel::pool {

runtime::awaitable<TimedAnswer> submit_within(relay::RestClient rest, nostr::Event event,
                                              runtime::Clock::duration limit) {
  auto submit = rest.submit_event(std::move(event));
  co_return co_await runtime::with_timeout(limit, std::move(submit));
}

}  // namespace tavrel::pool
