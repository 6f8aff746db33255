/*
 * Builds each kind of websocket client error through a named factory and renders it as text. The
 * name-resolution, no-address and TLS-handshake errors are built on the I/O factory, so they carry
 * kind kIo and an error code. Name-resolution and TLS-handshake errors also set an extra field
 * that marks what failed.
 */
#include "ws_client/error.hpp"

#include <fmt/format.h>

namespace tavrel::ws_client {

Error Error::connection_closed() { return Error(ErrorKind::kConnectionClosed, {}); }

Error Error::already_closed() { return Error(ErrorKind::kAlreadyClosed, {}); }

Error Error::io(std::error_code code, std::string detail) {
  Error e(ErrorKind::kIo, std::move(detail));
  e.io_code_ = code;
  return e;
}

// The detail becomes the lookup-failure text, a colon and the reason, and text() shows it after
// "I/O error: ".
Error Error::name_resolution(std::error_code code, std::string_view reason) {
  Error e = io(code, fmt::format("{}: {}", kLookupFailedText, reason));
  e.name_resolution_ = true;
  return e;
}

// Carries the generic invalid_argument code and the fixed no-address text as its detail.
Error Error::no_address() {
  return io(std::make_error_code(std::errc::invalid_argument), std::string(kNoAddressText));
}

// The failure tag is kept alongside the I/O code and detail; the text still renders as an I/O
// error.
Error Error::tls_handshake(TlsFailure failure, std::error_code code, std::string detail) {
  Error e = io(code, std::move(detail));
  e.tls_failure_ = failure;
  return e;
}

Error Error::tls_setup(std::string detail) { return Error(ErrorKind::kTls, std::move(detail)); }

Error Error::capacity(std::string detail) {
  return Error(ErrorKind::kCapacity, std::move(detail));
}

Error Error::protocol(ProtocolFailure failure, std::string detail) {
  Error e(ErrorKind::kProtocol, std::move(detail));
  e.protocol_failure_ = failure;
  return e;
}

Error Error::utf8(std::string detail) { return Error(ErrorKind::kUtf8, std::move(detail)); }

Error Error::url(std::string detail) { return Error(ErrorKind::kUrl, std::move(detail)); }

// The reason is stored as the detail, so status 404 with reason Not Found renders as "HTTP error:
// 404 Not Found".
Error Error::http_status(unsigned status, std::string reason) {
  Error e(ErrorKind::kHttp, std::move(reason));
  e.http_status_ = status;
  return e;
}

Error Error::http_format(std::string detail) {
  return Error(ErrorKind::kHttpFormat, std::move(detail));
}

std::string Error::text() const {
  switch (kind_) {
    case ErrorKind::kConnectionClosed:
      return "connection closed";
    case ErrorKind::kAlreadyClosed:
      return "connection already closed";
    case ErrorKind::kIo:
      return fmt::format("I/O error: {}", detail_);
    case ErrorKind::kTls:
      return fmt::format("TLS error: {}", detail_);
    case ErrorKind::kCapacity:
      return fmt::format("space limit exceeded: {}", detail_);
    case ErrorKind::kProtocol:
      return fmt::format("websocket protocol error: {}", detail_);
    case ErrorKind::kUtf8:
      return fmt::format("invalid UTF-8: {}", detail_);
    case ErrorKind::kUrl:
      return fmt::format("URL error: {}", detail_);
    case ErrorKind::kHttp:
      return fmt::format("HTTP error: {} {}", http_status_, detail_);
    case ErrorKind::kHttpFormat:
      return fmt::format("malformed HTTP: {}", detail_);
  }
  // Reached only if kind_ holds a value outside the listed cases; the bare detail is then
  // returned.
  return detail_;
}

}  // namespace tavrel::ws_client
