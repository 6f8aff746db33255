/*
 * Runs a scripted HTTP/1.1 server on its own I/O context and thread. The constructor binds an
 * acceptor to a system-chosen port and starts the accept loop. Each accepted connection becomes a
 * numbered session that optionally completes a TLS handshake, then loops: it reads a request,
 * records it, takes the next scripted response, may pass through the hold gate and a delay, and
 * writes the response or closes the connection. Test threads and the server thread share one
 * `State`, whose mutex guards the script, the records and the counters. The destructor stops the
 * context and joins the thread.
 */
#include "support/http_test_server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <thread>

#include "base/ascii.hpp"
#include "support/test_ca.hpp"

namespace tavrel::test {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
// With `as_tuple`, an asynchronous operation returns its error as the first tuple element instead
// of throwing, so each failure below is a value the code checks or ignores.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Scans the headers in recorded order and returns the first match, so a repeated header yields its
// first value.
const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::equal_ignoring_ascii_case(n, name)) return &v;
  }
  return nullptr;
}

// Members are destroyed in reverse order: the acceptor, then the I/O context (which destroys
// the sessions still pending, with their sockets and TLS streams), then the TLS context.
struct HttpTestServer::State {
  Options options;
  std::string ca_pem;
  std::optional<ssl::context> tls;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::deque<ScriptedResponse> script;
  // Copied for each request that arrives while the script is empty.
  ScriptedResponse default_response{500, {}, "no scripted response"};
  std::vector<RecordedRequest> requests;
  // The last connection number handed out; numbers start at 1.
  std::size_t connections = 0;
  // Connections whose session has ended, read by `wait_for_close`.
  std::set<std::size_t> closed;
  mutable std::condition_variable closed_changed;

  // Requests received and not yet answered; the gate of `hold_until_open`. The held requests'
  // timers belong to the server's thread: only it touches `held`.
  std::size_t open = 0;
  std::size_t max_open = 0;
  // Zero means the gate is open; `opened` resets it to zero once enough requests are open.
  std::size_t hold_for = 0;
  std::chrono::milliseconds hold_bound{0};
  // The timers of requests waiting at the gate; cancelling one releases that request at once.
  std::set<asio::steady_timer*> held;

  // Counts a request as open; true when it must wait for the gate.
  bool opened() {
    std::lock_guard lock(mutex);
    ++open;
    max_open = std::max(max_open, open);
    if (hold_for == 0) return false;
    // With `hold_for` = 3, the first and second requests see `open` at 1 and 2 and are held; the
    // third reaches 3, opens the gate for good and is answered straight away.
    if (open < hold_for) return true;
    hold_for = 0;  // enough at once: the gate stays open from now on
    return false;
  }
  // Called after a response is written or dropped, so `open` counts the requests still between
  // recording and reply.
  void answered() {
    std::lock_guard lock(mutex);
    --open;
  }

  void mark_closed(std::size_t connection) {
    {
      std::lock_guard lock(mutex);
      closed.insert(connection);
    }
    // Notifies after the lock is released, so woken waiters do not block on the mutex.
    closed_changed.notify_all();
  }

  // Records the request before its response is chosen, so requests and script entries pair up in
  // arrival order.
  ScriptedResponse record(RecordedRequest request) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
    if (script.empty()) return default_response;
    ScriptedResponse next = std::move(script.front());
    script.pop_front();
    return next;
  }
};

namespace {

using State = HttpTestServer::State;

// `Stream` is either the plain socket or the TLS stream over it; `socket` is the layer that gets
// closed. The buffer lives across the loop because it may already hold bytes of the next request.
template <class Stream>
asio::awaitable<void> serve(State* state, Stream& stream, tcp::socket& socket,
                            std::size_t connection) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ignored;
  for (;;) {
    bhttp::request<bhttp::string_body> request;
    auto [read_error, read] = co_await bhttp::async_read(stream, buffer, request, kTuple);
    // Covers the client closing its side as well; closing ours ends the session, which then marks
    // the connection closed.
    if (read_error) {
      socket.close(ignored);
      co_return;
    }
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    recorded.body = request.body();
    recorded.connection = connection;
    ScriptedResponse scripted = state->record(std::move(recorded));

    if (state->opened()) {
      // Whether the bound expires or another request cancels the timer, the wait ends and the
      // request goes on to be answered; the error is ignored.
      asio::steady_timer gate(state->ioc, state->hold_bound);
      state->held.insert(&gate);
      co_await gate.async_wait(kTuple);
      state->held.erase(&gate);
    } else {
      // The request that opened the gate releases every held one. Only the server thread touches
      // `held`, so no lock is needed.
      for (asio::steady_timer* gate : state->held) gate->cancel();
    }

    if (scripted.delay.count() > 0) {
      asio::steady_timer timer(state->ioc, scripted.delay);
      co_await timer.async_wait(kTuple);
    }
    // Counts the request as answered even though no response is written, so `open` does not stay
    // raised.
    if (scripted.drop) {
      state->answered();
      socket.close(ignored);
      co_return;
    }
    bhttp::response<bhttp::string_body> response;
    response.version(11);
    response.result(scripted.status);
    if (scripted.reason) response.reason(*scripted.reason);
    for (const auto& [name, value] : scripted.headers) response.insert(name, value);
    response.body() = scripted.body;
    // The connection stays open only if the client asked for keep-alive and the script does not
    // close it. `prepare_payload` sets the Content-Length from the body.
    response.keep_alive(request.keep_alive() && !scripted.close_after);
    response.prepare_payload();
    auto [write_error, written] = co_await bhttp::async_write(stream, response, kTuple);
    state->answered();
    // `hang_up` closes after a response that announced keep-alive.
    if (write_error || !response.keep_alive() || scripted.hang_up) {
      socket.close(ignored);
      co_return;
    }
  }
}

asio::awaitable<void> session_on(State* state, tcp::socket socket, std::size_t connection) {
  if (!state->tls) {
    co_await serve(state, socket, socket, connection);
    co_return;
  }
  ssl::stream<tcp::socket> stream(std::move(socket), *state->tls);
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  // A failed handshake records no request, yet `session` still marks the connection closed.
  if (handshake_error) co_return;
  co_await serve(state, stream, stream.next_layer(), connection);
}

asio::awaitable<void> session(State* state, tcp::socket socket, std::size_t connection) {
  co_await session_on(state, std::move(socket), connection);
  // Runs however the session ended, so `wait_for_close` sees every connection that finished.
  state->mark_closed(connection);
}

asio::awaitable<void> accept_loop(State* state) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(kTuple);
    if (error) co_return;
    std::size_t connection = 0;
    {
      std::lock_guard lock(state->mutex);
      connection = ++state->connections;
    }
    // Each session runs detached; a slow or held one does not stop further accepts.
    asio::co_spawn(state->ioc, session(state, std::move(socket), connection), asio::detached);
  }
}

}  // namespace

HttpTestServer::HttpTestServer() : HttpTestServer(Options{}) {}

HttpTestServer::HttpTestServer(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  // Certificates are made and loaded before listening, so the first TLS handshake already has
  // them.
  if (state_->options.tls) {
    TestCertificates certs =
        make_test_certificates(state_->options.tls_dns_names, state_->options.tls_ip_addresses);
    state_->ca_pem = certs.ca_pem;
    state_->tls.emplace(ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(certs.server_cert_pem));
    state_->tls->use_private_key(asio::buffer(certs.server_key_pem), ssl::context::pem);
  }
  // Port 0 lets the system choose; the chosen port is read back after `listen`.
  const tcp::endpoint endpoint(asio::ip::make_address(state_->options.address), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->ioc, accept_loop(state_.get()), asio::detached);
  // The thread starts last, after the acceptor and the accept loop are set up, and runs until the
  // destructor stops the context.
  state_->thread = std::thread([state = state_.get()] { state->ioc.run(); });
}

HttpTestServer::~HttpTestServer() {
  state_->ioc.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t HttpTestServer::port() const { return state_->port; }

std::string HttpTestServer::url(std::string_view path) const {
  const std::string& a = state_->options.address;
  const std::string host = a.find(':') == std::string::npos ? a : "[" + a + "]";
  return std::string(state_->options.tls ? "https" : "http") + "://" + host + ":" +
         std::to_string(state_->port) + std::string(path);
}

const std::string& HttpTestServer::ca_pem() const { return state_->ca_pem; }

void HttpTestServer::script(ScriptedResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(response));
}

void HttpTestServer::set_default_response(ScriptedResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->default_response = std::move(response);
}

void HttpTestServer::hold_until_open(std::size_t requests, std::chrono::milliseconds bound) {
  std::lock_guard lock(state_->mutex);
  state_->hold_for = requests;
  state_->hold_bound = bound;
}

std::size_t HttpTestServer::max_open() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_open;
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t HttpTestServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

std::size_t HttpTestServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

bool HttpTestServer::wait_for_close(std::size_t connection, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is checked first, so a connection already closed returns true at once.
  return state_->closed_changed.wait_for(lock, bound,
                                         [&] { return state_->closed.contains(connection); });
}

std::uint16_t unused_local_port() {
  asio::io_context ioc;
  // Binding to port 0 takes a free port; the acceptor is closed when the function returns,
  // releasing it.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace tavrel::test
