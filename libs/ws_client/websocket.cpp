// The one source file that holds the websocket and TLS implementation (Boost.Beast over Asio's
// OpenSSL streams) and the trust store: compiling it takes a minute or more, so nothing else
// includes them.
#include "ws_client/websocket.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "ws_client/detail/built_in_roots.hpp"
#include "ws_client/detail/open_websocket.hpp"
#include "ws_client/detail/trust.hpp"

namespace tavrel::ws_client {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using PlainStream = websocket::stream<tcp::socket>;
using TlsStream = websocket::stream<ssl::stream<tcp::socket>>;

namespace {

// Largest payloads of control frames (RFC 6455 section 5.5).
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kMaxCloseReason = 123;

enum class Phase { kUpgrade, kSession };

bool was_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] void throw_aborted(const char* what) {
  throw boost::system::system_error(asio::error::operation_aborted, what);
}

// Errors of the websocket layer (upgrade and session), by kind.
Error map_error(const error_code& ec, Phase phase) {
  const auto& ws_category = websocket::make_error_code(websocket::error::closed).category();
  const auto& http_category = http::make_error_code(http::error::end_of_stream).category();
  if (ec == websocket::error::closed) return Error::connection_closed();
  if (ec == websocket::error::buffer_overflow || ec == websocket::error::message_too_big) {
    return Error::capacity(ec.message());
  }
  if (ec == websocket::error::bad_frame_payload || ec == websocket::error::bad_close_payload) {
    return Error::utf8(ec.message());
  }
  if (ec.category() == ws_category) return Error::protocol(ProtocolFailure::kOther, ec.message());
  const bool ended = ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                     ec == http::error::end_of_stream || ec == http::error::partial_message;
  if (ended) {
    return phase == Phase::kUpgrade
               ? Error::protocol(ProtocolFailure::kHandshakeIncomplete,
                                 "connection closed before the upgrade finished")
               : Error::protocol(ProtocolFailure::kResetWithoutClosingHandshake,
                                 "connection closed without a closing handshake");
  }
  if (ec.category() == http_category) return Error::http_format(ec.message());
  if (ec == asio::error::operation_aborted) return Error::already_closed();
  if (ec.category() == asio::error::get_ssl_category()) {
    return Error::tls_handshake(TlsFailure::kOther, ec, "TLS: " + ec.message());
  }
  return Error::io(ec, ec.message());
}

// A failed TLS handshake, classified: a certificate that did not verify (with OpenSSL's reason),
// no protocol version or cipher in common, or anything else.
Error map_tls_handshake_error(const error_code& ec, SSL* ssl) {
  if (ec.category() != asio::error::get_ssl_category()) {
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return Error::protocol(ProtocolFailure::kHandshakeIncomplete,
                             "connection closed during the TLS handshake");
    }
    return Error::io(ec, "TLS handshake failed: " + ec.message());
  }
  const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    const long verify = SSL_get_verify_result(ssl);
    return Error::tls_handshake(TlsFailure::kInvalidCertificate, ec,
                                std::string("TLS handshake failed: invalid certificate: ") +
                                    X509_verify_cert_error_string(verify));
  }
  switch (reason) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_WRONG_SSL_VERSION:
      return Error::tls_handshake(TlsFailure::kPeerIncompatible, ec,
                                  "TLS handshake failed: peer incompatible: " + ec.message());
    default:
      return Error::tls_handshake(TlsFailure::kOther, ec, "TLS handshake failed: " + ec.message());
  }
}

// --- Trust -----------------------------------------------------------------------------------

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

expected<X509Ptr, std::string> read_pem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return unexpected(std::string("out of memory"));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    return unexpected(std::string("a root certificate cannot be read"));
  }
  return cert;
}

// The built-in roots are parsed once per process and shared by every TLS context.
struct BuiltIn {
  std::vector<X509Ptr> certs;
  std::string error;
};

const BuiltIn& built_in() {
  static const BuiltIn roots = [] {
    BuiltIn out;
    for (std::string_view pem : detail::built_in_roots()) {
      auto cert = read_pem(pem);
      if (!cert) {
        out.error = cert.error();
        out.certs.clear();
        break;
      }
      out.certs.push_back(std::move(*cert));
    }
    return out;
  }();
  return roots;
}

// Adds the built-in roots, and in test programs the test roots, to `store`.
expected<void, std::string> add_trusted_roots(X509_STORE* store) {
  const BuiltIn& roots = built_in();
  if (!roots.error.empty()) return unexpected(roots.error);
  for (const auto& cert : roots.certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      ERR_clear_error();
      return unexpected(std::string("a root certificate cannot be added to the trust store"));
    }
  }
  // Present only in test programs (see detail/trust.hpp).
  if (test_hook::extra_trusted_roots_pem != nullptr) {
    for (const std::string& pem : test_hook::extra_trusted_roots_pem()) {
      auto cert = read_pem(pem);
      if (!cert) return unexpected(cert.error());
      if (X509_STORE_add_cert(store, cert->get()) != 1) {
        ERR_clear_error();
        return unexpected(std::string("a test root cannot be added to the trust store"));
      }
    }
  }
  return {};
}

expected<std::unique_ptr<ssl::context>, Error> make_tls_context() {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return unexpected(Error::tls_setup("cannot require TLS 1.2 or later"));
  }
  // A store of our own: the operating system's default trust paths are never loaded.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return unexpected(Error::tls_setup("cannot create the trust store"));
  SSL_CTX_set_cert_store(ctx, store);  // the context owns the store from here on
  if (auto added = add_trusted_roots(store); !added) {
    return unexpected(Error::tls_setup(added.error()));
  }
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

// Asks OpenSSL to check the certificate's name against the host: a DNS name (also sent as the
// server name) or an IP address literal.
expected<void, Error> set_server_name(SSL* ssl, const std::string& host) {
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      ERR_clear_error();
      return unexpected(Error::tls_setup("invalid server address " + address.to_string()));
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    ERR_clear_error();
    return unexpected(Error::tls_setup("invalid server name"));
  }
  return {};
}

}  // namespace

// --- The socket task -------------------------------------------------------------------------

namespace detail {

enum class WriteKind { kText, kPing, kPong, kClose };

struct WriteRequest {
  WriteKind kind = WriteKind::kText;
  std::string data;
  std::optional<CloseFrame> close;
};

// One send handed to the socket task, with the place for its result.
struct WriteJob {
  WriteRequest request;
  runtime::OneshotSender<expected<void, Error>> reply;
};

// Shared by the socket's owner, its senders and its task.
struct SocketShared {
  explicit SocketShared(runtime::UnboundedSender<WriteJob> j) : jobs(std::move(j)) {}

  runtime::UnboundedSender<WriteJob> jobs;
  // Data messages the reader may still read before the owner takes some.
  runtime::Semaphore credits{kIncomingCapacity};
  std::atomic<std::size_t> control_backlog{0};
};

}  // namespace detail

using detail::SocketShared;
using detail::WriteJob;
using detail::WriteKind;
using detail::WriteRequest;

namespace {

// The socket task's own state; lives in its frame and is touched only on its strand.
struct Connection {
  std::shared_ptr<SocketShared> shared;
  std::unique_ptr<ssl::context> tls_context;  // outlives `secure`
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> secure;
  beast::flat_buffer read_buffer;
  std::optional<runtime::UnboundedSender<Incoming>> incoming;
  bool close_sent = false;

  // During a read: pings (already answered by the stream) and pongs, as they arrive.
  void on_control(websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close || !incoming) return;
    if (shared->control_backlog.load() >= kControlBacklog) return;
    ++shared->control_backlog;
    Message m;
    m.kind = kind == websocket::frame_type::ping ? MessageKind::kPing : MessageKind::kPong;
    m.data.assign(payload.data(), payload.size());
    (void)incoming->send(Incoming(std::move(m)));
  }
};

// A socket file descriptor on its way into the socket task; closed if it never gets there.
struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int take() { return std::exchange(fd, -1); }
  int fd;
};

// Ends the stream of items once the reader is done, however it ends.
struct ReaderEnd {
  Connection* c;
  ~ReaderEnd() { c->incoming.reset(); }
};

// Payload bytes of a message being read away that the reader takes in, and holds, at a time.
constexpr std::size_t kDiscardChunkBytes = 64 * 1024;

// Reads the next data message piece by piece into the read buffer. One that grows past
// kMaxMessageBytes is read away: what the buffer holds of it is let go, the rest is taken in and
// discarded a chunk at a time, and `dropped` ends up with its whole length (0 for a message kept).
template <class Stream>
awaitable<error_code> read_data_message(Connection* c, Stream* ws, std::uint64_t* dropped) {
  beast::flat_buffer& buffer = c->read_buffer;
  *dropped = 0;
  bool discarding = false;
  do {
    // A kept message never holds more than one byte beyond the limit: enough to tell a message
    // of the limit's length from a longer one.
    const std::size_t room = discarding ? kDiscardChunkBytes : kMaxMessageBytes + 1 - buffer.size();
    auto [ec, n] = co_await ws->async_read_some(buffer, room, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return ec;
    if (discarding || buffer.size() > kMaxMessageBytes) {
      discarding = true;
      *dropped += buffer.size();
      buffer.consume(buffer.size());
      if (buffer.capacity() > kDiscardChunkBytes) buffer.shrink_to_fit();
    }
  } while (!ws->is_message_done());
  co_return error_code{};
}

template <class Stream>
awaitable<void> read_loop(Connection* c, Stream* ws) {
  ReaderEnd end{c};
  // No length ends the connection: the reader enforces kMaxMessageBytes itself, by reading longer
  // messages away (read_data_message).
  ws->read_message_max(0);
  ws->control_callback([c](websocket::frame_type kind, beast::string_view payload) {
    c->on_control(kind, payload);
  });
  for (;;) {
    auto credit = co_await c->shared->credits.acquire();
    if (!credit) break;
    credit->forget();  // given back when the owner takes the message
    std::uint64_t dropped = 0;
    const error_code ec = co_await read_data_message(c, ws, &dropped);
    if (ec) {
      ws->control_callback();
      if (was_cancelled(co_await asio::this_coro::cancellation_state)) throw_aborted("read");
      // The peer's close frame ends the read; when we sent ours first, the close operation
      // reads the peer's answer itself and this read ends as aborted once it has.
      const bool closing_handshake =
          ec == websocket::error::closed || (ec == asio::error::operation_aborted && c->close_sent);
      if (closing_handshake) {
        Message m;
        m.kind = MessageKind::kClose;
        const auto& reason = ws->reason();
        if (reason.code != websocket::close_code::none) {
          m.close = CloseFrame{static_cast<std::uint16_t>(reason.code),
                               std::string(reason.reason.data(), reason.reason.size())};
        }
        (void)c->incoming->send(Incoming(std::move(m)));
      } else {
        (void)c->incoming->send(Incoming(unexpected(map_error(ec, Phase::kSession))));
      }
      co_return;
    }
    Message m;
    if (dropped > 0) {
      m.kind = MessageKind::kOversized;
      m.dropped_bytes = dropped;
    } else {
      m.kind = ws->got_text() ? MessageKind::kText : MessageKind::kBinary;
      m.data = beast::buffers_to_string(c->read_buffer.data());
    }
    c->read_buffer.consume(c->read_buffer.size());
    if (c->read_buffer.capacity() > kCreditBytes) c->read_buffer.shrink_to_fit();
    const std::size_t extra = message_credits(m.data.size()) - 1;
    if (!c->incoming->send(Incoming(std::move(m)))) break;  // the owner is gone
    // A large message also takes the room its size stands for before the next read starts.
    for (std::size_t i = 0; i < extra; ++i) {
      auto more = co_await c->shared->credits.acquire();
      if (!more) {
        ws->control_callback();
        co_return;
      }
      more->forget();
    }
  }
  ws->control_callback();
}

template <class Stream>
awaitable<error_code> write_frame(Stream* ws, const WriteRequest* req) {
  switch (req->kind) {
    case WriteKind::kText: {
      ws->text(true);
      auto [ec, n] =
          co_await ws->async_write(asio::buffer(req->data), asio::as_tuple(asio::use_awaitable));
      (void)n;
      co_return ec;
    }
    case WriteKind::kPing:
    case WriteKind::kPong: {
      const websocket::ping_data payload(req->data.data(), req->data.size());
      if (req->kind == WriteKind::kPing) {
        auto [ec] = co_await ws->async_ping(payload, asio::as_tuple(asio::use_awaitable));
        co_return ec;
      }
      auto [ec] = co_await ws->async_pong(payload, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    }
    case WriteKind::kClose: {
      websocket::close_reason reason;
      if (req->close) {
        reason.code = req->close->code;
        reason.reason.assign(req->close->reason.data(), req->close->reason.size());
      }
      auto [ec] = co_await ws->async_close(reason, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    }
  }
  co_return error_code{};
}

// The one writer: sends are carried out one at a time, in the order they were queued.
template <class Stream>
awaitable<void> write_loop(Connection* c, Stream* ws, runtime::Receiver<WriteJob>* jobs) {
  for (;;) {
    auto job = co_await jobs->recv();
    if (!job) co_return;  // every sender is gone
    if (c->close_sent) {
      (void)job->reply.send(unexpected(Error::already_closed()));
      continue;
    }
    if (job->request.kind == WriteKind::kClose) c->close_sent = true;
    const error_code ec = co_await write_frame(ws, &job->request);
    if (ec && was_cancelled(co_await asio::this_coro::cancellation_state)) {
      (void)job->reply.send(unexpected(Error::already_closed()));
      throw_aborted("write");
    }
    if (ec) {
      (void)job->reply.send(unexpected(map_error(ec, Phase::kSession)));
    } else {
      (void)job->reply.send(expected<void, Error>{});
    }
  }
}

// Reads and writes until the connection ends (or the writer's senders are all gone): whichever
// loop ends first stops the other.
template <class Stream>
awaitable<void> serve(Connection* c, Stream* ws, runtime::Receiver<WriteJob>* jobs) {
  auto ex = co_await asio::this_coro::executor;
  auto reading = asio::co_spawn(ex, read_loop(c, ws), asio::deferred);
  auto writing = asio::co_spawn(ex, write_loop(c, ws, jobs), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(reading), std::move(writing));
  auto done = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)co_await std::move(done);
  if (was_cancelled(co_await asio::this_coro::cancellation_state)) throw_aborted("socket");
}

// --- Opening -------------------------------------------------------------------------------

UpgradeResponse to_upgrade_response(const websocket::response_type& res) {
  UpgradeResponse out;
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  for (const auto& field : res) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return out;
}

std::string standard_reason(unsigned status) {
  const auto phrase = http::obsolete_reason(http::int_to_status(status));
  if (phrase == "<unknown-status>" || phrase.empty()) return "<unknown status code>";
  return std::string(phrase);
}

template <class Stream>
awaitable<expected<UpgradeResponse, Error>> upgrade(Stream* ws, const WsTarget* target) {
  // Exactly the handshake request of RFC 6455: no User-Agent or other header of our own.
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  websocket::response_type res;
  auto handshake = ws->async_handshake(res, target->host_header, target->request_target,
                                       asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(handshake);
  if (ec) {
    if (was_cancelled(co_await asio::this_coro::cancellation_state)) throw_aborted("upgrade");
    if (ec == websocket::error::upgrade_declined) {
      co_return unexpected(Error::http_status(res.result_int(), standard_reason(res.result_int())));
    }
    co_return unexpected(map_error(ec, Phase::kUpgrade));
  }
  co_return to_upgrade_response(res);
}

awaitable<expected<UpgradeResponse, Error>> handshake(Connection* c, tcp::socket socket,
                                                      WsTarget target) {
  if (!target.tls) {
    c->plain = std::make_unique<PlainStream>(std::move(socket));
    co_return co_await upgrade(c->plain.get(), &target);
  }
  auto context = make_tls_context();
  if (!context) co_return unexpected(std::move(context.error()));
  c->tls_context = std::move(*context);
  c->secure = std::make_unique<TlsStream>(std::move(socket), *c->tls_context);
  auto& tls = c->secure->next_layer();
  if (auto named = set_server_name(tls.native_handle(), target.host); !named) {
    co_return unexpected(std::move(named.error()));
  }
  auto [ec] =
      co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (was_cancelled(co_await asio::this_coro::cancellation_state)) throw_aborted("handshake");
    co_return unexpected(map_tls_handshake_error(ec, tls.native_handle()));
  }
  co_return co_await upgrade(c->secure.get(), &target);
}

// The task that owns one connection from the TLS handshake to its end: it runs the handshakes,
// reports their outcome on `ready`, then reads and writes on its own strand.
awaitable<void> socket_task(std::shared_ptr<SocketShared> shared, OwnedFd fd, tcp protocol,
                            WsTarget target,
                            runtime::OneshotSender<expected<UpgradeResponse, Error>> ready,
                            runtime::UnboundedSender<Incoming> incoming,
                            runtime::Receiver<WriteJob> jobs) {
  auto ex = co_await asio::this_coro::executor;
  Connection c;
  c.shared = std::move(shared);
  tcp::socket socket(ex);
  error_code ec;
  socket.assign(protocol, fd.fd, ec);
  if (ec) {
    (void)ready.send(unexpected(Error::io(ec, ec.message())));
    co_return;
  }
  fd.take();
  auto response = co_await handshake(&c, std::move(socket), std::move(target));
  const bool open = response.has_value();
  if (!ready.send(std::move(response)) || !open) co_return;  // failed, or nobody waits any more
  c.incoming.emplace(std::move(incoming));
  if (c.plain) {
    co_await serve(&c, c.plain.get(), &jobs);
  } else {
    co_await serve(&c, c.secure.get(), &jobs);
  }
}

awaitable<expected<void, Error>> send_request(std::shared_ptr<SocketShared> s, WriteRequest req) {
  if ((req.kind == WriteKind::kPing || req.kind == WriteKind::kPong) &&
      req.data.size() > kMaxControlPayload) {
    co_return unexpected(Error::capacity("control frame payload longer than 125 bytes"));
  }
  if (req.close && req.close->reason.size() > kMaxCloseReason) {
    co_return unexpected(Error::capacity("close reason longer than 123 bytes"));
  }
  auto [reply_tx, reply_rx] = runtime::oneshot<expected<void, Error>>();
  if (!s->jobs.send(WriteJob{std::move(req), std::move(reply_tx)})) {
    co_return unexpected(Error::already_closed());
  }
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return unexpected(Error::already_closed());  // the connection ended first
  co_return std::move(*reply);
}

// Aborts the socket task unless it was handed over to a socket.
struct TaskGuard {
  runtime::JoinHandle<void> task;
  bool armed = true;
  ~TaskGuard() {
    if (armed) task.abort();
  }
};

}  // namespace

// Not coroutines themselves: the frame of `send_request` holds its own reference to the socket,
// so a sender (or socket) used as a temporary does not dangle.
awaitable<expected<void, Error>> WebSocketSender::send_text(std::string text) {
  return send_request(shared_, WriteRequest{WriteKind::kText, std::move(text), std::nullopt});
}

awaitable<expected<void, Error>> WebSocketSender::send_ping(std::string payload) {
  return send_request(shared_, WriteRequest{WriteKind::kPing, std::move(payload), std::nullopt});
}

awaitable<expected<void, Error>> WebSocketSender::send_pong(std::string payload) {
  return send_request(shared_, WriteRequest{WriteKind::kPong, std::move(payload), std::nullopt});
}

awaitable<expected<void, Error>> WebSocketSender::send_close(std::optional<CloseFrame> frame) {
  return send_request(shared_, WriteRequest{WriteKind::kClose, {}, std::move(frame)});
}

// --- The socket ----------------------------------------------------------------------------

struct WebSocket::Impl {
  Impl(std::shared_ptr<SocketShared> s, runtime::Receiver<Incoming> r, runtime::JoinHandle<void> t,
       bool is_tls)
      : shared(std::move(s)), rx(std::move(r)), task(std::move(t)), tls(is_tls) {}
  ~Impl() { task.abort(); }

  std::shared_ptr<SocketShared> shared;
  runtime::Receiver<Incoming> rx;
  runtime::JoinHandle<void> task;
  bool tls;
  // Data messages taken whose room has not yet been given back to the reader.
  std::size_t credits_owed = 0;
};

// Room goes back to the reader in batches of this many messages (and all of it whenever nothing
// is left unread), so that a busy owner wakes the reader once per batch, not once per message.
constexpr std::size_t kCreditBatch = 16;

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

std::optional<std::optional<Incoming>> WebSocket::poll(runtime::PollContext& cx) {
  auto item = impl_->rx.poll(cx);
  if (item && *item && (*item)->has_value()) {
    switch ((**item)->kind) {
      case MessageKind::kText:
      case MessageKind::kBinary:
      case MessageKind::kOversized:  // no payload: one credit
        impl_->credits_owed += message_credits((**item)->data.size());
        break;
      case MessageKind::kPing:
      case MessageKind::kPong:
        --impl_->shared->control_backlog;
        break;
      case MessageKind::kClose:
        break;
    }
  }
  // Never withheld while the owner may wait: an empty queue gives everything back.
  if (impl_->credits_owed >= kCreditBatch || (impl_->credits_owed > 0 && impl_->rx.is_empty())) {
    impl_->shared->credits.add_permits(std::exchange(impl_->credits_owed, 0));
  }
  return item;
}

awaitable<std::optional<Incoming>> WebSocket::next() { return runtime::next(*this); }

awaitable<expected<void, Error>> WebSocket::send_text(std::string text) {
  return sender().send_text(std::move(text));
}
awaitable<expected<void, Error>> WebSocket::send_ping(std::string payload) {
  return sender().send_ping(std::move(payload));
}
awaitable<expected<void, Error>> WebSocket::send_pong(std::string payload) {
  return sender().send_pong(std::move(payload));
}
awaitable<expected<void, Error>> WebSocket::send_close(std::optional<CloseFrame> frame) {
  return sender().send_close(std::move(frame));
}

WebSocketSender WebSocket::sender() const { return WebSocketSender(impl_->shared); }

void WebSocket::close_now() { impl_->task.abort(); }

bool WebSocket::is_tls() const { return impl_->tls; }

namespace detail {

awaitable<expected<Connected, Error>> open_websocket(tcp::socket socket, WsTarget target) {
  // The connected socket moves into a task of its own, whose strand is the only place that
  // touches the stream from here on.
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return unexpected(Error::io(ec, ec.message()));
  OwnedFd fd(socket.release(ec));
  if (ec) co_return unexpected(Error::io(ec, ec.message()));

  auto [jobs_tx, jobs_rx] = runtime::unbounded_channel<WriteJob>();
  auto [incoming_tx, incoming_rx] = runtime::unbounded_channel<Incoming>();
  auto [ready_tx, ready_rx] = runtime::oneshot<expected<UpgradeResponse, Error>>();
  auto shared = std::make_shared<SocketShared>(std::move(jobs_tx));
  const bool tls = target.tls;
  auto ex = co_await asio::this_coro::executor;
  auto body = socket_task(shared, std::move(fd), remote.protocol(), std::move(target),
                          std::move(ready_tx), std::move(incoming_tx), std::move(jobs_rx));
  TaskGuard guard{runtime::spawn(ex, std::move(body))};
  auto ready = co_await ready_rx.recv();
  if (!ready) {
    co_return unexpected(Error::io(std::make_error_code(std::errc::io_error),
                                   "the connection task ended during the handshake"));
  }
  if (!*ready) co_return unexpected(std::move(ready->error()));
  guard.armed = false;
  auto impl =
      std::make_unique<WebSocket::Impl>(shared, std::move(incoming_rx), std::move(guard.task), tls);
  co_return Connected{WebSocket(std::move(impl)), std::move(**ready)};
}

}  // namespace detail
}  // namespace tavrel::ws_client
