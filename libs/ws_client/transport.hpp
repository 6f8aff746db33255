// Opening a relay websocket: URL to host and port, host-name resolution, address-family
// interleaving, a Happy Eyeballs race of TCP connection attempts (RFC 8305), then TLS for "wss"
// and the websocket upgrade.
//
// `connect_async` sets no time limit of its own: the caller bounds the whole operation (the relay
// client gives it 30 seconds) and may cancel it at any await. URL errors come before any lookup;
// the lookup runs on the runtime's blocking pool; every other step runs in the calling task.
//
// `happy_eyeballs` starts one attempt, then a new one every 250 ms while earlier attempts are
// still pending, and the next at once whenever one fails; the first success wins and the other
// attempts are abandoned (ended, their sockets closed) before it returns. It is a template over
// the connection type so that tests can race fake connections with the real timing.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "ws_client/error.hpp"
#include "ws_client/url.hpp"
#include "ws_client/websocket.hpp"

namespace tavrel::ws_client::transport {

using Endpoint = boost::asio::ip::tcp::endpoint;

// Time between the starts of two connection attempts while the earlier one is still pending.
inline constexpr auto kAttemptStagger = std::chrono::milliseconds(250);
// How long the winner waits for the abandoned attempts to end (an aborted connect ends at once).
inline constexpr auto kAbandonedAttemptsLimit = std::chrono::seconds(1);

// Opens the websocket named by `url` ("ws://..." over TCP, "wss://..." over TLS verified against
// the built-in public root certificates). Returns the open socket with the server's upgrade
// response, or the error of the step that failed (kUrl before any lookup; a failed lookup as an
// I/O error marked as a name-resolution failure; the last connection attempt's I/O error; the
// TLS or upgrade error, an upgrade answered with another status than 101 as kHttp).
awaitable<expected<Connected, Error>> connect_async(std::string url);

// Resolves a host and port with the system resolver on the runtime's blocking pool. A failed
// lookup is an I/O error whose text starts with "failed to lookup address information: ".
awaitable<expected<std::vector<Endpoint>, Error>> resolve(std::string host, std::uint16_t port);

// Reorders addresses so that the two families alternate, starting with the family of the first
// address and keeping the given order within each family.
std::vector<Endpoint> interleave_families(std::vector<Endpoint> addresses);

// Opens one connection to one address.
template <class Conn>
using Connector = std::function<awaitable<expected<Conn, Error>>(Endpoint)>;

namespace detail {
// Keeps the connector alive for as long as the attempt runs. The result is wrapped in an
// optional (always set) because a task's value must be default-constructible.
template <class Conn>
awaitable<std::optional<expected<Conn, Error>>> run_attempt(
    std::shared_ptr<Connector<Conn>> connector, Endpoint address) {
  co_return co_await (*connector)(address);
}
}  // namespace detail

// Races connection attempts over `addresses` in their order. Returns the first connection made,
// or the error of the attempt that failed last, or (no address at all) an I/O error of kind
// invalid input with the text "could not resolve to any address".
template <class Conn>
awaitable<expected<Conn, Error>> happy_eyeballs(std::vector<Endpoint> addresses,
                                                Connector<Conn> connect) {
  using Result = expected<Conn, Error>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto connector = std::make_shared<Connector<Conn>>(std::move(connect));
  runtime::TaskSet<std::optional<Result>> attempts;
  std::size_t next_address = 0;
  std::optional<Error> last_error;
  auto start_next = [&] {
    attempts.spawn(ex, detail::run_attempt<Conn>(connector, addresses[next_address]));
    ++next_address;
  };

  for (;;) {
    if (attempts.empty()) {
      if (next_address == addresses.size()) {
        co_return unexpected(last_error ? std::move(*last_error) : Error::no_address());
      }
      start_next();
    }
    const bool more = next_address < addresses.size();
    auto stagger = runtime::Deadline::after(kAttemptStagger);
    // Attempts are examined before the timer: a finished attempt wins a tie.
    runtime::Select select(runtime::SelectOrder::kPriority);
    auto finished = select.add(attempts);
    auto timer = select.add_if(more, stagger);
    const std::size_t fired = co_await select.wait();
    if (fired == timer) {
      start_next();
      continue;
    }
    auto end = select.take(finished);
    auto& outcome = end.outcome;
    if (outcome.finished() && (*outcome.value)->has_value()) {
      Conn conn = std::move(***outcome.value);
      // The losers end here, their sockets closed.
      (void)co_await attempts.shutdown(kAbandonedAttemptsLimit);
      co_return Result(std::move(conn));
    }
    if (outcome.finished()) {
      last_error = std::move((*outcome.value)->error());
    } else {
      last_error = Error::io(std::make_error_code(std::errc::io_error),
                             "connection attempt failed: " + outcome.failure);
    }
    if (next_address < addresses.size()) start_next();
  }
}

}  // namespace tavrel::ws_client::transport
