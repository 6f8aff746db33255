// The program's HTTP client: HTTP/1.1 over TCP, and over TLS for "https" URLs, behind the plain
// `Transport` interface (http/http.hpp). The TCP, TLS and HTTP machinery stays inside client.cpp.
//
// One client is built at start-up and shared (through `std::shared_ptr`) by every user: the
// relay's HTTP interface, hosted task routing and the turn router. It is safe to call from any
// number of tasks at once; it keeps a small pool of idle keep-alive connections per origin
// (scheme, host, port), checked for liveness before reuse, behind a plain mutex that is never
// held across an await.
//
// Time limits: a connection (name resolution, TCP connect and TLS handshake) must be made within
// the connect limit (5 s by default), and the whole request (connection, writing, reading the
// full answer) within the request limit (10 s by default, or the request's own `timeout`). A
// limit that passes ends the request with a `kTimeout` error. Cancelling the calling task stops
// the request at once; its connection is then closed, never pooled.
//
// HTTPS verifies the server's certificate chain against the operating system's trust store,
// with host-name (or IP address) verification, and sends the host name as SNI. Redirects are
// never followed, no proxy is ever used (the environment is not read), and responses larger
// than `max_response_body` are refused. Name resolution runs on the runtime's blocking pool,
// so `send` must be awaited from a task of the runtime (runtime/runtime.hpp).
//
// Every task that used a client must have ended, and the client released, before the runtime
// goes away: pooled connections belong to the runtime's I/O context.
//
// Nothing here logs: errors are returned as values whose texts hold no header value and no body.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/expected.hpp"
#include "http/http.hpp"

namespace tavrel::http {

inline constexpr auto kDefaultConnectTimeout = std::chrono::seconds(5);
inline constexpr auto kDefaultRequestTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kDefaultMaxResponseBody = 32 * 1024 * 1024;
inline constexpr std::size_t kDefaultMaxIdlePerOrigin = 8;
inline constexpr auto kDefaultIdleTimeout = std::chrono::seconds(30);

struct ClientOptions {
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
  std::size_t max_response_body = kDefaultMaxResponseBody;
  // Idle keep-alive connections kept per origin (0: none), and how long one may wait unused.
  std::size_t max_idle_per_origin = kDefaultMaxIdlePerOrigin;
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
};

class Client final : public Transport {
 public:
  // A client that trusts the operating system's certificate store. Fails with the TLS library's
  // text when the TLS context cannot be set up.
  static expected<std::shared_ptr<Client>, std::string> create(ClientOptions options = {});

  // For tests only: a client that trusts exactly the given certificate authority (PEM text)
  // instead of the system store, so tests can reach a local TLS server. The program never
  // calls this and no setting leads to it.
  static expected<std::shared_ptr<Client>, std::string> create_trusting_test_ca(
      std::string ca_pem, ClientOptions options = {});

  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  runtime::awaitable<expected<Response, Error>> send(Request request) override;

  const ClientOptions& options() const;
  // Idle connections currently pooled, over all origins.
  std::size_t idle_connections() const;

  struct Impl;  // defined in client.cpp

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrel::http
