// The HTTP client over Boost.Beast and OpenSSL. This is the only file of the program's HTTP side
// that sees Asio sockets, Beast and OpenSSL (they cost a minute of compile time per file).
#include "http/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "base/ascii.hpp"
#include "base/secret.hpp"
#include "base/time_text.hpp"
#include "runtime/blocking.hpp"
#include "runtime/time.hpp"

namespace tavrel::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
// Makes each awaited operation return its error_code in a tuple instead of throwing, so the code
// can check for cancellation and map failures to Error kinds.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Used as the parser's header limit; a larger head fails with header_limit and is reported as a
// response error.
constexpr std::size_t kMaxResponseHeader = 64 * 1024;
// The read buffer a connection starts with. Beast reads at most the buffer's free capacity (and
// at least 512 bytes) at a time, so an unreserved buffer takes a relay's answer of a few dozen
// events in 512-byte reads, one system call each.
constexpr std::size_t kReadBufferBytes = 16 * 1024;

// One open connection: a TCP socket, wrapped in TLS for https.
struct Connection {
  // The pool key from origin_of, so a connection is reused only for the same scheme, host header
  // and port.
  std::string origin;
  // Exactly one of plain and secure is set, chosen by the URL's tls flag in open_connection.
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<ssl::stream<tcp::socket>> secure;
  // Kept across requests on this connection; exchange pools the connection only when no unread
  // bytes remain here.
  boost::beast::flat_buffer buffer;
  // Stamped by put_idle; take_idle discards connections that have been idle for idle_timeout or
  // longer.
  SteadyClock::time_point idle_since{};

  tcp::socket& socket() { return secure ? secure->next_layer() : *plain; }

  // True while the peer has neither closed the connection nor sent anything unasked: a
  // connection the server closed while it sat in the pool reads as end of stream here.
  bool looks_alive() {
    char byte = 0;
    // A non-blocking peek. No data gives -1 with EAGAIN, which counts as alive; 0 means the peer
    // closed. A positive count means unsolicited bytes, and any other error also reads as dead.
    const ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

bool token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  // Letters, digits and these symbols are the only token characters, so spaces, colons and
  // separators fail.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_token(std::string_view text) {
  // An empty text is never a token, so an empty method or header name is rejected.
  return !text.empty() && std::all_of(text.begin(), text.end(), token_char);
}

// Field values: tab, visible characters and bytes from 0x80 on; never CR, LF or NUL.
bool valid_field_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // For example, "a\r\nX: y" fails at the CR, so a value cannot end its line early and start
    // another header line.
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

bool reserved_header(std::string_view name) {
  // These four names are refused from callers in any ASCII case; serialise writes Host and
  // Content-Length itself.
  for (std::string_view reserved : {"host", "content-length", "connection", "transfer-encoding"}) {
    if (base::equal_ignoring_ascii_case(name, reserved)) return true;
  }
  return false;
}

// Checks the method and every plain and secret header before anything is serialised. Returns the
// first problem found, or nullopt when everything passes.
std::optional<Error> check_request(const Request& request) {
  if (!valid_token(request.method)) {
    return Error{ErrorKind::kInvalidRequest, "invalid HTTP method"};
  }
  auto check = [](std::string_view name, std::string_view value) -> std::optional<Error> {
    if (!valid_token(name)) return Error{ErrorKind::kInvalidRequest, "invalid header name"};
    if (reserved_header(name)) {
      return Error{ErrorKind::kInvalidRequest,
                   "header " + std::string(name) + " is written by the client itself"};
    }
    if (!valid_field_value(value)) {
      return Error{ErrorKind::kInvalidRequest, "invalid value for header " + std::string(name)};
    }
    return std::nullopt;
  };
  for (const Header& h : request.headers) {
    if (auto e = check(h.name, h.value)) return e;
  }
  for (const SecretHeader& h : request.secret_headers) {
    if (auto e = check(h.name, h.value.expose())) return e;
  }
  return std::nullopt;
}

bool sends_length(const Request& request) {
  // A non-empty body always sends its length. POST, PUT and PATCH send Content-Length: 0 even with
  // an empty body, and other bodiless methods send no length.
  return !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
         request.method == "PATCH";
}

// The request head and body as they go on the wire. Sized exactly up front, so that a text
// holding secret header values is never reallocated (and left behind) while it grows.
std::string serialise(const Request& request, const Url& url) {
  const std::string length = std::to_string(request.body.size());
  // Counts the request line (method, space, target and " HTTP/1.1\r\n" at 11 bytes), then "Host: "
  // at 6, the host and its CRLF at 2, the blank line at 2 and the body.
  std::size_t size = request.method.size() + 1 + url.target.size() + 11 + 6 +
                     url.host_header.size() + 2 + 2 + request.body.size();
  for (const Header& h : request.headers) size += h.name.size() + 2 + h.value.size() + 2;
  // The name, ": " and CRLF, which is the same 4 extra bytes as the plain header count above.
  for (const SecretHeader& h : request.secret_headers) size += h.name.size() + 4 + h.value.size();
  // "Content-Length: " is 16 bytes, followed by the digits and the CRLF.
  if (sends_length(request)) size += 16 + length.size() + 2;

  std::string wire;
  wire.reserve(size);
  auto line = [&wire](std::string_view name, std::string_view value) {
    wire.append(name).append(": ").append(value).append("\r\n");
  };
  wire.append(request.method).append(" ").append(url.target).append(" HTTP/1.1\r\n");
  line("Host", url.host_header);
  for (const Header& h : request.headers) line(h.name, h.value);
  for (const SecretHeader& h : request.secret_headers) line(h.name, h.value.expose());
  if (sends_length(request)) line("Content-Length", length);
  wire.append("\r\n").append(request.body);
  return wire;
}

// Wipes a text on every way out of a scope.
class WipeOnExit {
 public:
  WipeOnExit(std::string& text, bool wipe) : text_(text), wipe_(wipe) {}
  ~WipeOnExit() {
    // Only requests with secret headers pay for the wipe, and it runs whether the coroutine
    // returns, throws or has its frame destroyed.
    if (wipe_) base::secure_wipe(text_.data(), text_.size());
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
  bool wipe_;
};

// A failed operation of a task that is being cancelled (a time limit passed, or the caller was
// aborted) ends the request as cancelled, not as a network error.
runtime::awaitable<void> throw_if_cancelled(const error_code& ec) {
  auto state = co_await asio::this_coro::cancellation_state;
  // When either the error is an abort or the coroutine's cancellation state was triggered, this
  // throws operation_aborted. The request then ends with that exception instead of returning a
  // network Error.
  if (ec == asio::error::operation_aborted || state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::io_context& io_context_of(const asio::any_io_executor& ex) {
  // Casts the executor's context to an io_context, so the executor must belong to one; the
  // resolver and socket are built on that concrete context.
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

std::string origin_of(const Url& url) {
  return std::string(url.tls ? "https://" : "http://") + url.host_header + "|" +
         std::to_string(url.port);
}

std::string endpoint_text(const Url& url) {
  // Brackets IPv6 literals for messages, e.g. host ::1 with port 80 gives "[::1]:80".
  return (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" +
         std::to_string(url.port);
}

}  // namespace

struct Client::Impl {
  explicit Impl(ClientOptions opts) : options(opts), tls(ssl::context::tls_client) {}

  ClientOptions options;
  ssl::context tls;
  mutable std::mutex mutex;
  // Idle connections per origin, with the oldest at the front; mutex guards every access to this
  // map.
  std::map<std::string, std::deque<std::unique_ptr<Connection>>> idle;

  // The most recently pooled live connection to the origin; stale ones are closed on the way.
  std::unique_ptr<Connection> take_idle(const std::string& origin) {
    std::lock_guard lock(mutex);
    auto it = idle.find(origin);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    const auto now = SteadyClock::now();
    while (!list.empty()) {
      std::unique_ptr<Connection> conn = std::move(list.back());
      list.pop_back();
      // Takes the most recent connection first from the back. Expired or dead connections popped
      // on the way are destroyed, which closes their sockets.
      if (now - conn->idle_since < options.idle_timeout && conn->looks_alive()) return conn;
    }
    return nullptr;
  }

  void put_idle(std::unique_ptr<Connection> conn) {
    // A zero limit turns pooling off, so the connection is dropped and closed.
    if (options.max_idle_per_origin == 0) return;
    conn->idle_since = SteadyClock::now();
    std::lock_guard lock(mutex);
    auto& list = idle[conn->origin];
    // Past the limit, the oldest connections are evicted from the front; e.g. with a limit of 2
    // and three pooled, the first one goes.
    list.push_back(std::move(conn));
    while (list.size() > options.max_idle_per_origin) list.pop_front();
  }

  std::size_t idle_count() const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& [origin, list] : idle) n += list.size();
    return n;
  }
};

namespace {

using ImplPtr = std::shared_ptr<Client::Impl>;

runtime::awaitable<expected<std::unique_ptr<Connection>, Error>> open_connection(ImplPtr impl,
                                                                                 Url url) {
  auto ex = co_await asio::this_coro::executor;
  asio::io_context& ctx = io_context_of(ex);
  const std::string where = endpoint_text(url);

  // The system resolver blocks: it runs on the blocking pool, and a time limit or an abort
  // leaves it behind to finish on its own.
  auto resolve = [&ctx, host = url.host, port = std::to_string(url.port)] {
    tcp::resolver resolver(ctx);
    error_code ec;
    auto results = resolver.resolve(host, port, ec);
    return std::make_pair(ec, results);
  };
  // Host and port are copied into the lambda, so the blocking task does not read this coroutine's
  // url.
  auto resolving = runtime::spawn_blocking(std::move(resolve));
  auto [resolve_error, endpoints] = co_await std::move(resolving);
  // An empty result without an error also counts as a connect failure.
  if (resolve_error || endpoints.empty()) {
    const std::string why = resolve_error ? resolve_error.message() : "no address found";
    co_return unexpected(
        Error{ErrorKind::kConnect, "failed to resolve host " + url.host + ": " + why});
  }

  tcp::socket socket(ctx);
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (connect_error) {
    co_await throw_if_cancelled(connect_error);
    co_return unexpected(Error{ErrorKind::kConnect,
                               "failed to connect to " + where + ": " + connect_error.message()});
  }
  error_code ignored;
  // Turns Nagle off so the single request write goes out at once; a failure to set the option is
  // ignored.
  socket.set_option(tcp::no_delay(true), ignored);

  auto conn = std::make_unique<Connection>();
  conn->origin = origin_of(url);
  // Reserved once per connection, so each later read can take up to 16 KiB in one call.
  conn->buffer.reserve(kReadBufferBytes);
  if (!url.tls) {
    conn->plain = std::make_unique<tcp::socket>(std::move(socket));
    co_return conn;
  }

  conn->secure = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), impl->tls);
  SSL* handle = conn->secure->native_handle();
  // IP hosts are matched against the certificate's IP addresses. Names send SNI and are checked as
  // host names, with a wildcard allowed only as a whole label.
  if (url.host_is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str());
  } else {
    SSL_set_tlsext_host_name(handle, url.host.c_str());
    SSL_set1_host(handle, url.host.c_str());
    SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  conn->secure->set_verify_mode(ssl::verify_peer);
  auto [handshake_error] = co_await conn->secure->async_handshake(ssl::stream_base::client, kTuple);
  if (handshake_error) {
    co_await throw_if_cancelled(handshake_error);
    std::string why = handshake_error.message();
    // Adds the certificate verification reason when verification is what failed, e.g. an expired
    // or untrusted certificate.
    const long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) why += ": " + std::string(X509_verify_cert_error_string(verify));
    co_return unexpected(
        Error{ErrorKind::kConnect, "TLS handshake with " + where + " failed: " + why});
  }
  co_return conn;
}

template <class Stream>
runtime::awaitable<std::tuple<error_code, std::size_t>> write_all(Stream& stream,
                                                                  const std::string& wire) {
  co_return co_await asio::async_write(stream, asio::buffer(wire), kTuple);
}

template <class Stream, class Parser>
runtime::awaitable<std::tuple<error_code, std::size_t>> read_message(
    Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser) {
  co_return co_await bhttp::async_read(stream, buffer, parser, kTuple);
}

// Maps Beast read errors to kinds: size limits and malformed messages are response errors, while
// early closes and other failures are I/O errors.
Error read_error(const error_code& ec, std::size_t max_body) {
  if (ec == bhttp::error::body_limit) {
    return Error{ErrorKind::kResponse,
                 "response body larger than " + std::to_string(max_body) + " bytes"};
  }
  if (ec == bhttp::error::header_limit) {
    return Error{ErrorKind::kResponse,
                 "response header larger than " + std::to_string(kMaxResponseHeader) + " bytes"};
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == asio::error::eof) {
    return Error{ErrorKind::kIo, "connection closed before the response was complete"};
  }
  // Any other code from Beast's HTTP error category means a malformed response; body_limit serves
  // here only to obtain that category.
  if (ec.category() == bhttp::make_error_code(bhttp::error::body_limit).category()) {
    return Error{ErrorKind::kResponse, "malformed HTTP response: " + ec.message()};
  }
  return Error{ErrorKind::kIo, "connection failed while reading the response: " + ec.message()};
}

runtime::awaitable<expected<Response, Error>> exchange(ImplPtr impl, Url url, Request request) {
  std::string wire = serialise(request, url);
  // The wire buffer holds secret header values, so it is wiped on every way out of this coroutine.
  WipeOnExit wipe(wire, !request.secret_headers.empty());

  // A pooled connection skips the connect time limit; only a new connection runs under
  // connect_timeout, and both run inside send's overall request limit.
  std::unique_ptr<Connection> conn = impl->take_idle(origin_of(url));
  if (!conn) {
    auto opening = open_connection(impl, url);
    auto opened = co_await runtime::with_timeout(impl->options.connect_timeout, std::move(opening));
    // An empty outer result is the connect timeout; an inner error is the connect failure itself.
    if (!opened) {
      co_return unexpected(
          Error{ErrorKind::kTimeout, "connection to " + endpoint_text(url) + " timed out after " +
                                         base::duration_text(impl->options.connect_timeout)});
    }
    if (!*opened) co_return unexpected(std::move(opened->error()));
    conn = std::move(**opened);
  }

  std::tuple<error_code, std::size_t> write_result;
  if (conn->secure) {
    write_result = co_await write_all(*conn->secure, wire);
  } else {
    write_result = co_await write_all(*conn->plain, wire);
  }
  const error_code write_error = std::get<0>(write_result);
  if (write_error) {
    co_await throw_if_cancelled(write_error);
    co_return unexpected(
        Error{ErrorKind::kIo, "failed to send the request: " + write_error.message()});
  }

  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxResponseHeader);
  parser.body_limit(impl->options.max_response_body);
  // HEAD responses carry no body, so the parser must not wait for the body that Content-Length
  // announces.
  if (request.method == "HEAD") parser.skip(true);
  std::tuple<error_code, std::size_t> read_result;
  if (conn->secure) {
    read_result = co_await read_message(*conn->secure, conn->buffer, parser);
  } else {
    read_result = co_await read_message(*conn->plain, conn->buffer, parser);
  }
  const error_code read_failure = std::get<0>(read_result);
  if (read_failure) {
    co_await throw_if_cancelled(read_failure);
    co_return unexpected(read_error(read_failure, impl->options.max_response_body));
  }

  auto& message = parser.get();
  Response response;
  response.status = message.result_int();
  for (const auto& field : message) {
    response.headers.push_back(
        Header{std::string(field.name_string()), std::string(field.value())});
  }
  // Reused only when the server keeps the connection open, the message length did not depend on a
  // close and no bytes past this response were buffered. Otherwise the connection is destroyed at
  // scope end.
  const bool reusable = message.keep_alive() && !message.need_eof() && conn->buffer.size() == 0;
  response.body = std::move(message.body());
  // Pooled only after a complete, successful read; every error return above drops the connection
  // instead.
  if (reusable) impl->put_idle(std::move(conn));
  co_return response;
}

// Shared setup for both factories: a TLS 1.2 minimum and peer verification. Context construction
// errors become a message.
expected<std::shared_ptr<Client::Impl>, std::string> make_impl(ClientOptions options) {
  try {
    auto impl = std::make_shared<Client::Impl>(options);
    SSL_CTX_set_min_proto_version(impl->tls.native_handle(), TLS1_2_VERSION);
    impl->tls.set_verify_mode(ssl::verify_peer);
    return impl;
  } catch (const boost::system::system_error& e) {
    return unexpected(std::string(e.code().message()));
  }
}

}  // namespace

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

expected<std::shared_ptr<Client>, std::string> Client::create(ClientOptions options) {
  auto impl = make_impl(options);
  if (!impl) return unexpected(std::move(impl.error()));
  error_code ec;
  (*impl)->tls.set_default_verify_paths(ec);
  if (ec) return unexpected(ec.message());
  return std::shared_ptr<Client>(new Client(std::move(*impl)));
}

expected<std::shared_ptr<Client>, std::string> Client::create_trusting_test_ca(
    std::string ca_pem, ClientOptions options) {
  auto impl = make_impl(options);
  if (!impl) return unexpected(std::move(impl.error()));
  error_code ec;
  (*impl)->tls.add_certificate_authority(asio::buffer(ca_pem), ec);
  if (ec) return unexpected(ec.message());
  return std::shared_ptr<Client>(new Client(std::move(*impl)));
}

const ClientOptions& Client::options() const { return impl_->options; }

std::size_t Client::idle_connections() const { return impl_->idle_count(); }

runtime::awaitable<expected<Response, Error>> Client::send(Request request) {
  // The copy of the shared Impl keeps the pool and TLS context alive for the whole coroutine, even
  // if the Client is released in the meantime.
  ImplPtr impl = impl_;
  auto url = parse_url(request.url);
  if (!url) co_return unexpected(Error{ErrorKind::kInvalidRequest, std::move(url.error())});
  // URL and header checks run before any network use and fail as kInvalidRequest.
  if (auto invalid = check_request(request)) co_return unexpected(std::move(*invalid));

  // A per-request timeout overrides the client default; the limit covers connecting, writing and
  // reading together.
  const std::chrono::milliseconds limit = request.timeout.value_or(impl->options.request_timeout);
  auto op = exchange(impl, std::move(*url), std::move(request));
  auto result = co_await runtime::with_timeout(limit, std::move(op));
  // An empty result means the overall limit passed, reported as kTimeout with the limit in the
  // text.
  if (!result) {
    co_return unexpected(
        Error{ErrorKind::kTimeout, "request timed out after " + base::duration_text(limit)});
  }
  co_return std::move(*result);
}

}  // namespace tavrel::http
