// Errors of the websocket transport: one value type for every failure of opening, reading and
// writing a relay websocket.
//
// The kind says which layer failed, so that the relay client can decide whether retrying can help
// (an I/O error is usually passing; a bad URL, a refused certificate or a protocol violation is
// not). `text()` is the display text that the relay client shows after "WebSocket error: ".
//
// Name-resolution failures are I/O errors whose text always contains "failed to lookup address"
// (the system resolver's own reason follows it), whatever the resolver said: the relay client
// recognises a DNS outage by that text and retries it on a flat schedule instead of counting it
// as a refused connection.
//
// Plain value; no logging, no exceptions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrel::ws_client {

enum class ErrorKind {
  kConnectionClosed,  // the closing handshake has finished; nothing more can be read or sent
  kAlreadyClosed,     // an operation on a socket that was already closed (or is closing)
  kIo,                // the network: resolution, connect, read, write, TLS handshake failures
  kTls,               // the TLS setup of the transport itself (trust store, server name)
  kCapacity,          // a message or frame larger than the transport accepts
  kProtocol,          // the peer broke the websocket protocol, or the handshake did not finish
  kUtf8,              // a text frame (or close reason) that is not valid UTF-8
  kUrl,               // the URL cannot be used (no host, unsupported scheme, bad port)
  kHttp,              // the server answered the upgrade request with a status other than 101
  kHttpFormat,        // the server's answer to the upgrade request is not valid HTTP
};

// What a failed TLS handshake was about, for I/O errors that carry one. OpenSSL reports a
// certificate that does not verify (unknown issuer, wrong name or address, expired, no usable
// chain) as one failure, given here as kInvalidCertificate with OpenSSL's reason in the text;
// revocation lists are not consulted.
enum class TlsFailure {
  kNone,                // not a TLS failure
  kInvalidCertificate,  // the server's certificate chain or name did not verify
  kPeerIncompatible,    // no protocol version or cipher suite in common
  kOther,               // any other TLS failure (alerts, broken records, ...)
};

// Protocol errors that only say the connection went away at a bad moment (worth retrying).
enum class ProtocolFailure {
  kOther,
  kHandshakeIncomplete,           // the connection ended before the upgrade finished
  kResetWithoutClosingHandshake,  // the connection ended without a close frame
};

class Error {
 public:
  static Error connection_closed();
  static Error already_closed();
  static Error io(std::error_code code, std::string detail);
  // A failed host-name lookup; `reason` is the resolver's own text.
  static Error name_resolution(std::error_code code, std::string_view reason);
  // An empty list of addresses to connect to.
  static Error no_address();
  static Error tls_handshake(TlsFailure failure, std::error_code code, std::string detail);
  static Error tls_setup(std::string detail);
  static Error capacity(std::string detail);
  static Error protocol(ProtocolFailure failure, std::string detail);
  static Error utf8(std::string detail);
  static Error url(std::string detail);
  static Error http_status(unsigned status, std::string reason);
  static Error http_format(std::string detail);

  ErrorKind kind() const { return kind_; }
  // The system error behind an I/O error (empty for the other kinds).
  std::error_code io_code() const { return io_code_; }
  bool is_name_resolution() const { return name_resolution_; }
  TlsFailure tls_failure() const { return tls_failure_; }
  ProtocolFailure protocol_failure() const { return protocol_failure_; }
  // The upgrade response status of a kHttp error (0 otherwise).
  unsigned http_status() const { return http_status_; }

  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  ErrorKind kind_;
  std::string detail_;
  std::error_code io_code_;
  bool name_resolution_ = false;
  TlsFailure tls_failure_ = TlsFailure::kNone;
  ProtocolFailure protocol_failure_ = ProtocolFailure::kOther;
  unsigned http_status_ = 0;
};

// Prefix of every name-resolution failure's detail text.
inline constexpr std::string_view kLookupFailedText = "failed to lookup address information";
// Detail text of an empty address list.
inline constexpr std::string_view kNoAddressText = "could not resolve to any address";

}  // namespace tavrel::ws_client
