// The relay client's one error value. Every relay operation that can fail returns it, and its
// display text is what logs and notices show, here and in the callers.
//
//   WebSocket          "WebSocket error: {}"     the websocket layer's error text (the error
//                                                itself is kept, for the retry decision)
//   Json               "JSON error: {}"          the JSON reader's (or event decoder's) text
//   AuthFailed         "Auth failed: {}"         e.g. an event that could not be built or signed
//   NoAuthChallenge    "No auth challenge received"
//   ConnectionClosed   "Connection closed"
//   Timeout            "Timeout"
//   Http               "HTTP error: {}"          the relay client's own texts (HTTP, URL, tags)
//   UnexpectedMessage  "Unexpected message: {}"  a frame that is no protocol message
//
// A plain value: returned, never thrown. It carries texts only, never a secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "ws_client/error.hpp"

namespace tavrel::relay {

// The log target of every relay client module.
inline constexpr std::string_view kRelayLogTarget = "tavrel_acp::relay";

class RelayError {
 public:
  enum class Kind {
    WebSocket,
    Json,
    AuthFailed,
    NoAuthChallenge,
    ConnectionClosed,
    Timeout,
    Http,
    UnexpectedMessage,
  };

  static RelayError websocket(ws_client::Error error) {
    RelayError e(Kind::WebSocket, error.text());
    e.websocket_error_ = std::move(error);
    return e;
  }
  static RelayError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static RelayError json(const base::JsonError& error) { return {Kind::Json, error.message}; }
  // An event (or one of its tags) could not be built or signed.
  static RelayError auth_failed(std::string text) { return {Kind::AuthFailed, std::move(text)}; }
  static RelayError no_auth_challenge() { return {Kind::NoAuthChallenge, {}}; }
  static RelayError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  // A connection attempt that ended by its time limit before the websocket was open. It is a
  // closed connection in every respect (display text, retry decision); `timed_out()` lets the
  // start-up path say why the attempt ended.
  static RelayError connect_timed_out() {
    RelayError e(Kind::ConnectionClosed, {});
    e.timed_out_ = true;
    return e;
  }
  static RelayError timeout() { return {Kind::Timeout, {}}; }
  static RelayError http(std::string text) { return {Kind::Http, std::move(text)}; }
  static RelayError unexpected_message(std::string text) {
    return {Kind::UnexpectedMessage, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // The carried text (empty for the variants that carry none).
  const std::string& detail() const { return detail_; }
  // The websocket layer's error of the WebSocket variant; nullptr for the others.
  const ws_client::Error* websocket_error() const {
    return websocket_error_ ? &*websocket_error_ : nullptr;
  }
  // The attempt ended by its time limit (see `connect_timed_out`).
  bool timed_out() const { return timed_out_; }
  // The display text.
  std::string to_string() const;

  friend bool operator==(const RelayError&, const RelayError&) = default;

 private:
  RelayError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::optional<ws_client::Error> websocket_error_;
  bool timed_out_ = false;
};

}  // namespace tavrel::relay
