/*
 * Turns a websocket URL into an open socket by running one step after another in a single
 * coroutine. parse_ws_url gives the host and port, resolve runs getaddrinfo on the blocking pool,
 * interleave_families alternates the address families, happy_eyeballs races connect_tcp over the
 * result, and open_websocket does TLS and the upgrade on the winning socket. Each step's error is
 * returned as it is, so the first step that fails ends the call.
 */
#include "ws_client/transport.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "runtime/blocking.hpp"
#include "ws_client/detail/open_websocket.hpp"

namespace tavrel::ws_client::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A getaddrinfo failure as an error code of the resolver's own category (EAI_* values).
class ResolverCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "resolver"; }
  std::string message(int code) const override { return gai_strerror(code); }
};

// A function-local static gives one category object per process; error codes compare their
// categories by identity, so every resolver code made here compares equal to another with the same
// value.
const std::error_category& resolver_category() {
  static const ResolverCategory category;
  return category;
}

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

expected<std::vector<Endpoint>, Error> resolve_blocking(const std::string& host,
                                                        std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The service is always the decimal port text, so the resolver never looks up a service name.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  // Taken over before the check so the list is freed on every path; when the lookup fails and raw
  // stays null, unique_ptr skips the deleter.
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  if (rc != 0) {
    // EAI_SYSTEM puts the real reason in errno, which is read at once, before another call can
    // overwrite it.
    if (rc == EAI_SYSTEM) {
      const int err = errno;
      return unexpected(Error::name_resolution(std::error_code(err, std::generic_category()),
                                               std::strerror(err)));
    }
    return unexpected(
        Error::name_resolution(std::error_code(rc, resolver_category()), gai_strerror(rc)));
  }
  std::vector<Endpoint> out;
  // Entries of any other family are skipped; if none is left, the empty vector reaches
  // happy_eyeballs, which reports no_address.
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
      out.emplace_back(asio::ip::address_v4(bytes), port);
    } else if (ai->ai_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      // The scope id is kept so that a link-local IPv6 address stays usable. The port comes from
      // the argument, so no byte-order conversion of the sockaddr's port is needed.
      out.emplace_back(asio::ip::address_v6(bytes, sin6.sin6_scope_id), port);
    }
  }
  return out;
}

// One plain TCP connection attempt.
awaitable<expected<tcp::socket, Error>> connect_tcp(runtime::Executor ex, Endpoint address) {
  tcp::socket socket(ex);
  auto [ec] = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    auto state = co_await asio::this_coro::cancellation_state;
    // A cancelled attempt ends by exception rather than as an ordinary I/O error, so cancellation
    // is not reported as one more failed address.
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted, "connect");
    }
    co_return unexpected(Error::io(ec, ec.message()));
  }
  co_return std::move(socket);
}

}  // namespace

// Example: [v6a, v6b, v6c, v4a] splits into same = [v6a, v6b, v6c] and other = [v4a], giving v6a,
// v4a, v6b, v6c. Once the shorter family runs out, the longer one's remaining entries follow in
// their order.
std::vector<Endpoint> interleave_families(std::vector<Endpoint> addresses) {
  if (addresses.empty()) return addresses;
  const bool first_v6 = addresses.front().address().is_v6();
  std::vector<Endpoint> same;
  std::vector<Endpoint> other;
  for (auto& a : addresses) (a.address().is_v6() == first_v6 ? same : other).push_back(a);
  std::vector<Endpoint> out;
  out.reserve(addresses.size());
  for (std::size_t i = 0; i < same.size() || i < other.size(); ++i) {
    if (i < same.size()) out.push_back(same[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

awaitable<expected<std::vector<Endpoint>, Error>> resolve(std::string host, std::uint16_t port) {
  // The host is moved into the lambda, so the blocking job owns its own copy.
  auto lookup = [host = std::move(host), port] { return resolve_blocking(host, port); };
  co_return co_await runtime::spawn_blocking(std::move(lookup));
}

awaitable<expected<Connected, Error>> connect_async(std::string url) {
  auto target = parse_ws_url(url);
  // A bad URL returns here, before any lookup starts.
  if (!target) co_return unexpected(std::move(target.error()));
  auto lookup = resolve(target->host, target->port);
  auto addresses = co_await std::move(lookup);
  if (!addresses) co_return unexpected(std::move(addresses.error()));

  auto ex = co_await asio::this_coro::executor;
  // Built in named steps: g++ 12 mishandles temporaries that share a full expression with a
  // co_await.
  Connector<tcp::socket> connector = std::bind_front(&connect_tcp, ex);
  auto race = happy_eyeballs<tcp::socket>(interleave_families(std::move(*addresses)), connector);
  auto socket = co_await std::move(race);
  if (!socket) co_return unexpected(std::move(socket.error()));
  // open_websocket takes the socket and the whole target: the tls flag chooses the stream type,
  // and the host, Host header and request target feed TLS naming and the upgrade.
  auto open = ws_client::detail::open_websocket(std::move(*socket), std::move(*target));
  co_return co_await std::move(open);
}

}  // namespace tavrel::ws_client::transport
