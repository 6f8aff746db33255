/*
 * Builds the display text from the kind. Five kinds prefix their detail; NoAuthChallenge,
 * ConnectionClosed and Timeout use a fixed text and ignore it; a value outside the switch returns
 * the bare detail.
 */
#include "relay/relay_error.hpp"

namespace tavrel::relay {

std::string RelayError::to_string() const {
  switch (kind_) {
    case Kind::WebSocket:
      return "WebSocket error: " + detail_;
    case Kind::Json:
      return "JSON error: " + detail_;
    case Kind::AuthFailed:
      return "Auth failed: " + detail_;
    case Kind::NoAuthChallenge:
      return "No auth challenge received";
    case Kind::ConnectionClosed:
      return "Connection closed";
    case Kind::Timeout:
      return "Timeout";
    case Kind::Http:
      return "HTTP error: " + detail_;
    case Kind::UnexpectedMessage:
      return "Unexpected message: " + detail_;
  }
  return detail_;
}

}  // namespace tavrel::relay
