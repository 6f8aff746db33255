/*
 * Opens and authenticates relay websocket connections, and classifies their failures. do_connect
 * validates the URL and opens the socket within the open limit. It then waits for the relay's AUTH
 * challenge, sends a signed authentication event and waits for the relay's OK, each step with its
 * own deadline. Messages that arrive during the handshake but are not the one awaited are parsed
 * into a HandshakeBuffer, which is handed back with the socket. ws_send_timeout bounds every
 * outgoing frame, the two is_terminal functions decide whether a failure is worth another attempt,
 * and the event channel capacity is parsed from an environment variable, with a default for any
 * bad input.
 */
#include "relay/connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "config/url_host.hpp"
#include "relay/log_text.hpp"
#include "runtime/time.hpp"
#include "ws_client/transport.hpp"

namespace tavrel::relay {
namespace {

using Clock = std::chrono::steady_clock;

enum class Awaited { kAuth, kOk };

bool is_awaited(Awaited awaited, const RelayMessage& message) {
  return awaited == Awaited::kAuth ? message.get<RelayMessage::Auth>() != nullptr
                                   : message.get<RelayMessage::Ok>() != nullptr;
}

// Reads websocket items until a message of the awaited type arrives; every other parsed message
// joins the buffer. Each read is bounded by the time left until `deadline`; when it passes, the
// result is `on_timeout`.
awaitable<expected<RelayMessage, RelayError>> read_until(ws_client::WebSocket& websocket,
                                                         HandshakeBuffer& buffer,
                                                         Clock::time_point deadline,
                                                         Awaited awaited, RelayError on_timeout) {
  for (;;) {
    const auto now = Clock::now();
    // Checked on every pass, so a steady flow of other messages cannot stretch the wait past the
    // deadline.
    if (deadline <= now) co_return unexpected(on_timeout);
    auto next = websocket.next();
    // Each read gets only the time left: with a 10 s deadline and 4 s already used, the next read
    // gets 6 s.
    auto item = co_await runtime::with_timeout(deadline - now, std::move(next));
    if (!item) co_return unexpected(on_timeout);
    std::optional<ws_client::Incoming>& incoming = *item;
    // An ended stream counts as a closed connection; an item carrying an error is a transport
    // failure.
    if (!incoming) co_return unexpected(RelayError::connection_closed());
    if (!incoming->has_value()) co_return unexpected(RelayError::websocket(incoming->error()));
    ws_client::Message& message = **incoming;
    switch (message.kind) {
      case ws_client::MessageKind::kText: {
        auto parsed = parse_relay_message(message.data);
        // A text frame that is not a valid relay message ends the handshake instead of being
        // skipped.
        if (!parsed) co_return unexpected(parsed.error());
        if (is_awaited(awaited, *parsed)) co_return std::move(*parsed);
        buffer.push_back(std::move(*parsed));
        break;
      }
      case ws_client::MessageKind::kClose:
        co_return unexpected(RelayError::connection_closed());
      case ws_client::MessageKind::kOversized:
        // The transport dropped the oversized frame; only its size is logged, and the wait goes
        // on.
        LOG_WARN(kRelayLogTarget, oversized_message_warning(message.dropped_bytes));
        break;
      case ws_client::MessageKind::kPing:
        // The transport has already answered it with a pong of the same payload.
      case ws_client::MessageKind::kPong:
      case ws_client::MessageKind::kBinary:
        break;
    }
  }
}

awaitable<expected<void, ws_client::Error>> send_message(ws_client::WebSocket& websocket,
                                                         OutgoingMessage message) {
  switch (message.kind) {
    case OutgoingMessage::Kind::kText:
      co_return co_await websocket.send_text(std::move(message.data));
    case OutgoingMessage::Kind::kPing:
      co_return co_await websocket.send_ping(std::move(message.data));
    case OutgoingMessage::Kind::kPong:
      co_return co_await websocket.send_pong(std::move(message.data));
    case OutgoingMessage::Kind::kClose:
      co_return co_await websocket.send_close(std::move(message.close));
  }
  // Reached only for a kind outside the four listed.
  co_return unexpected(ws_client::Error::already_closed());
}

// True when another attempt cannot be expected to help, false for failures that may pass.
bool is_terminal_websocket_error(const ws_client::Error& error) {
  using ws_client::ErrorKind;
  switch (error.kind()) {
    case ErrorKind::kConnectionClosed:
    case ErrorKind::kAlreadyClosed:
      return false;
    case ErrorKind::kIo:
      // Network trouble passes; a certificate that does not verify, or a server with no TLS
      // version or cipher suite in common, does not.
      return error.tls_failure() == ws_client::TlsFailure::kInvalidCertificate ||
             error.tls_failure() == ws_client::TlsFailure::kPeerIncompatible;
    case ErrorKind::kTls:
    case ErrorKind::kCapacity:
    case ErrorKind::kUtf8:
    case ErrorKind::kUrl:
    case ErrorKind::kHttpFormat:
      return true;
    case ErrorKind::kProtocol:
      return error.protocol_failure() == ws_client::ProtocolFailure::kOther;
    case ErrorKind::kHttp: {
      const unsigned status = error.http_status();
      // Request timeout, too many requests and server errors may pass, while any other status is
      // final. For example, 503 gives false and 403 gives true.
      return !(status == 408 || status == 429 || (status >= 500 && status <= 599));
    }
  }
  // Any kind value not handled above counts as terminal.
  return true;
}

}  // namespace

awaitable<expected<AuthenticatedConnection, RelayError>> do_connect(
    std::string relay_url, std::optional<nostr::Tag> auth_tag,
    std::shared_ptr<const nostr::Keys> keys, ConnectLimits limits) {
  // A malformed URL fails as an HTTP error before any network work is done.
  if (auto parsed = config::parse_url_host(relay_url); !parsed) {
    co_return unexpected(RelayError::http("invalid relay URL: " + parsed.error()));
  }
  auto connect = ws_client::transport::connect_async(relay_url);
  auto opened = co_await runtime::with_timeout(limits.open, std::move(connect));
  if (!opened) co_return unexpected(RelayError::connect_timed_out());
  if (!opened->has_value()) co_return unexpected(RelayError::websocket(opened->error()));
  ws_client::WebSocket websocket = std::move((*opened)->socket);
  LOG_DEBUG(kRelayLogTarget, fmt::format("connected to relay at {}", relay_url));

  // One buffer spans both waits, so an OK or any other message that arrives before its turn is
  // kept.
  HandshakeBuffer buffer;
  // The challenge deadline starts after the socket opened, so the open time does not eat into it;
  // the ack deadline likewise starts after the response was sent.
  auto challenge =
      co_await wait_for_auth_challenge(websocket, buffer, Clock::now() + limits.challenge);
  if (!challenge) co_return unexpected(challenge.error());
  auto sent = co_await send_auth_response(websocket, std::move(*challenge), relay_url,
                                          std::move(auth_tag), std::move(keys), limits.send);
  if (!sent) co_return unexpected(sent.error());
  auto ack = co_await wait_for_auth_ack(websocket, buffer, Clock::now() + limits.ack);
  if (!ack) co_return unexpected(ack.error());
  co_return AuthenticatedConnection{std::move(websocket), std::move(buffer)};
}

awaitable<expected<std::string, RelayError>> wait_for_auth_challenge(
    ws_client::WebSocket& websocket, HandshakeBuffer& buffer, Clock::time_point deadline) {
  auto auth = co_await read_until(websocket, buffer, deadline, Awaited::kAuth,
                                  RelayError::no_auth_challenge());
  if (!auth) co_return unexpected(auth.error());
  // std::get cannot fail here, because read_until returns only a message of the awaited type.
  co_return std::move(std::get<RelayMessage::Auth>(auth->value).challenge);
}

awaitable<expected<std::string, RelayError>> wait_for_auth_ack(ws_client::WebSocket& websocket,
                                                               HandshakeBuffer& buffer,
                                                               Clock::time_point deadline) {
  std::optional<RelayMessage::Ok> ok;
  // An OK that came in while the challenge was awaited sits in the buffer. The first such OK is
  // taken and removed before anything more is read.
  const auto early = std::find_if(buffer.begin(), buffer.end(), [](const RelayMessage& m) {
    return m.get<RelayMessage::Ok>() != nullptr;
  });
  if (early != buffer.end()) {
    ok = std::move(std::get<RelayMessage::Ok>(early->value));
    buffer.erase(early);
  } else {
    auto read =
        co_await read_until(websocket, buffer, deadline, Awaited::kOk, RelayError::timeout());
    if (!read) co_return unexpected(read.error());
    ok = std::move(std::get<RelayMessage::Ok>(read->value));
  }
  // A refusal carries the relay's message, which is_terminal_connect_error inspects.
  if (!ok->accepted) co_return unexpected(RelayError::auth_failed(std::move(ok->message)));
  LOG_DEBUG(kRelayLogTarget,
            fmt::format("NIP-42 authentication successful (event {})", ok->event_id));
  co_return std::move(ok->event_id);
}

awaitable<expected<void, RelayError>> send_auth_response(ws_client::WebSocket& websocket,
                                                         std::string challenge,
                                                         std::string relay_url,
                                                         std::optional<nostr::Tag> auth_tag,
                                                         std::shared_ptr<const nostr::Keys> keys,
                                                         std::chrono::nanoseconds send_limit) {
  // keys is dereferenced, so it must not be null. build_auth_event checks the URL again.
  auto event = build_auth_event(challenge, relay_url, auth_tag, *keys);
  if (!event) co_return unexpected(event.error());
  auto sent =
      co_await ws_send_timeout(websocket, OutgoingMessage::text(auth_frame(*event)), send_limit);
  if (!sent) co_return unexpected(sent.error());
  LOG_DEBUG(kRelayLogTarget, "sent AUTH response for challenge");
  co_return expected<void, RelayError>{};
}

awaitable<expected<void, RelayError>> ws_send_timeout(ws_client::WebSocket& websocket,
                                                      OutgoingMessage message,
                                                      std::chrono::nanoseconds limit) {
  auto send = send_message(websocket, std::move(message));
  // The limit is converted to the runtime clock's duration. A send still pending when the limit
  // runs out is reported as a timeout, not as a websocket error.
  auto sent = co_await runtime::with_timeout(
      std::chrono::duration_cast<runtime::Clock::duration>(limit), std::move(send));
  if (!sent) co_return unexpected(RelayError::timeout());
  if (!*sent) co_return unexpected(RelayError::websocket(sent->error()));
  co_return expected<void, RelayError>{};
}

std::size_t parse_event_channel_capacity(std::optional<std::string_view> value) {
  // Unset, invalid UTF-8, empty, negative, space-padded or non-digit text all fall back to the
  // default.
  if (!value || !base::is_valid_utf8(*value)) return kDefaultEventChannelCapacity;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultEventChannelCapacity;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return kDefaultEventChannelCapacity;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Overflow guard: n * 10 + d stays within uint64 exactly when n <= (max - d) / 10, so a value
    // past 2^64 - 1 gives the default instead of wrapping.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return kDefaultEventChannelCapacity;
    }
    n = n * 10 + d;
  }
  // Zero is raised to one, so "+0" gives 1.
  if (n == 0) return 1;
  // Where size_t is narrower than 64 bits, a larger number is clamped to its maximum.
  if (n > std::numeric_limits<std::size_t>::max()) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(n);
}

std::size_t event_channel_capacity() {
  // The variable is read on every call, not cached.
  const char* value = std::getenv(std::string(kEventBufferEnvVar).c_str());
  if (value == nullptr) return parse_event_channel_capacity(std::nullopt);
  return parse_event_channel_capacity(std::string_view(value));
}

expected<void, RelayError> check_nostr_relay_url(std::string_view relay_url) {
  const auto first = relay_url.find("://");
  if (first != std::string_view::npos &&
      relay_url.find("://", first + 3) != std::string_view::npos) {
    return unexpected(RelayError::http("invalid relay URL: multiple scheme separators"));
  }
  auto parsed = config::parse_url_host(relay_url);
  if (!parsed) return unexpected(RelayError::http("invalid relay URL: " + parsed.error()));
  // The scheme must be exactly "ws" or "wss", so "http" and "https" are refused.
  if (parsed->scheme != "ws" && parsed->scheme != "wss") {
    return unexpected(RelayError::http("invalid relay URL: unsupported scheme " + parsed->scheme));
  }
  return {};
}

expected<nostr::Event, RelayError> build_auth_event(std::string_view challenge,
                                                    std::string_view relay_url,
                                                    const std::optional<nostr::Tag>& auth_tag,
                                                    const nostr::Keys& keys) {
  if (auto checked = check_nostr_relay_url(relay_url); !checked) {
    return unexpected(checked.error());
  }
  nostr::EventTemplate event_template;
  event_template.kind = kAuthEventKind;
  nostr::Tag challenge_tag{"challenge", std::string(challenge)};
  nostr::Tag relay_tag{"relay", std::string(relay_url)};
  // The tag order depends on the extra tag: relay, challenge, extra with it; challenge, relay
  // without it.
  if (auth_tag) {
    event_template.tags = {std::move(relay_tag), std::move(challenge_tag), *auth_tag};
  } else {
    event_template.tags = {std::move(challenge_tag), std::move(relay_tag)};
  }
  auto signed_event = nostr::sign_event(std::move(event_template), keys);
  // A signing failure is reported as a failed authentication carrying the signer's message.
  if (!signed_event) return unexpected(RelayError::auth_failed(signed_event.error().message));
  return std::move(*signed_event);
}

// Same sense as the websocket variant: true when reconnecting would not help.
bool is_terminal_connect_error(const RelayError& error) {
  switch (error.kind()) {
    case RelayError::Kind::NoAuthChallenge:
    case RelayError::Kind::ConnectionClosed:
    case RelayError::Kind::Timeout:
      return false;
    case RelayError::Kind::Json:
    case RelayError::Kind::Http:
    case RelayError::Kind::UnexpectedMessage:
      return true;
    case RelayError::Kind::AuthFailed: {
      // The relay's "error:" class is a passing failure on its side; every other refusal
      // ("restricted:", "blocked:", an empty text) stands.
      // (Trailing white space is trimmed too; it cannot change the prefix.)
      return !base::trim_unicode_whitespace(error.detail()).starts_with("error:");
    }
    // A WebSocket error without its details is treated as terminal.
    case RelayError::Kind::WebSocket:
      return error.websocket_error() == nullptr ||
             is_terminal_websocket_error(*error.websocket_error());
  }
  return true;
}

}  // namespace tavrel::relay
