// A scripted local HTTP/1.1 server for tests of HTTP clients (the relay's HTTP interface, hosted
// task routing, the turn router, resume).
//
// Usage:
//   test::HttpTestServer server;                       // or HttpTestServer({.tls = true})
//   server.script({.status = 503});                     // answers, in order, one per request
//   server.script({.status = 200, .body = "[]", .delay = 50ms});
//   ... send requests to server.url("/query") ...
//   server.requests()                                   // every request received, in order
//
// - Listens on 127.0.0.1 (or `address`) on an ephemeral port chosen by the system; runs on a
//   thread of its own with its own I/O context, independent of the runtime under test.
//   Destroying it stops the thread and drops every open connection.
// - Each request takes the next scripted response; when none is left it gets the default
//   response (500 "no scripted response" unless `set_default_response` says otherwise). A
//   response may wait (`delay`) before it is written, carry any status (with the standard reason
//   phrase unless `reason` is given), headers and body, close the connection after it
//   (`close_after`), or be no response at all: the connection is closed after the request was
//   read (`drop`). Connections are kept alive otherwise, so clients can reuse them.
// - `wait_for_close(n)` blocks until the server has closed its side of connection n (or a
//   bound passes), so a test can rely on a client seeing that close.
// - `hold_until_open(n, bound)` holds every answer back until n requests are open at once
//   (received and not yet answered), then answers them all; a request still held when `bound`
//   has passed is answered anyway. `max_open()` is the most requests that were open at once:
//   a test sees from it whether a client had several requests on the way together.
// - Every request is recorded (method, target, headers in order, body, the connection it came
//   on) before it is answered.
// - With `tls`, the server speaks TLS with a certificate made at start by a fresh test
//   authority (support/test_ca.hpp) for `tls_dns_names` and `tls_ip_addresses`; `ca_pem()` is
//   the authority a test client must trust. `url()` then starts with "https://".
//
// Thread-safe: scripting and reading the records may happen from any thread while it serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ScriptedResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::optional<std::string> reason;  // the reason phrase; standard (or empty) when absent
  bool close_after = false;           // "Connection: close", then close
  bool hang_up = false;               // answer as if keeping the connection, then close it
  bool drop = false;                  // close the connection instead of answering
};

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
  std::size_t connection = 0;  // 1 for the first connection accepted, 2 for the next, ...

  // The first header of that name (ASCII case ignored), or nullptr.
  const std::string* header(std::string_view name) const;
};

class HttpTestServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // the address to listen on ("::1" for IPv6)
    bool tls = false;
    std::vector<std::string> tls_dns_names = {"localhost"};
    std::vector<std::string> tls_ip_addresses = {"127.0.0.1"};
  };

  HttpTestServer();
  explicit HttpTestServer(Options options);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (or "https://...", "http://[::1]:<port>") followed by `path`.
  std::string url(std::string_view path = "") const;
  // The test authority's certificate (TLS servers only; empty otherwise).
  const std::string& ca_pem() const;

  void script(ScriptedResponse response);
  void set_default_response(ScriptedResponse response);
  void hold_until_open(std::size_t requests, std::chrono::milliseconds bound);
  std::size_t max_open() const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connections_accepted() const;
  // Blocks until connection `connection` (numbered from 1) is closed on the server's side; false
  // when that did not happen within `bound`.
  bool wait_for_close(std::size_t connection,
                      std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A local TCP port on which nothing listens (bound, then released), for refused connections.
std::uint16_t unused_local_port();

}  // namespace tavrel::test
