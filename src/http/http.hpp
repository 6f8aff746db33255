// The program's view of HTTP: plain request and response values, transport errors, the status
// text, and `Transport`, the one interface every HTTP user talks to. The real client
// (http/client.hpp) implements it over TCP and TLS; tests put a fake behind the same interface.
//
// A response of any status is a response, not an error: callers judge the status themselves.
// Redirects are never followed. Errors are values; nothing here throws on input.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "runtime/poll.hpp"

namespace tavrel::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// A header whose value is a secret (an API key, a bearer token). The client writes it after the
// plain headers, never logs it, and wipes the copies it makes once the request is written.
struct SecretHeader {
  std::string name;
  base::SecretString value;
};

struct Request {
  std::string method = "GET";
  // An absolute "http://" or "https://" URL. User information ("user@") is refused.
  std::string url;
  // Sent in this order, after "Host". The client writes "Host" and "Content-Length" itself;
  // a request naming those (or "Connection", "Transfer-Encoding") is refused.
  Headers headers;
  std::vector<SecretHeader> secret_headers;
  std::string body;
  // Replaces the client's total time limit for this one request.
  std::optional<std::chrono::milliseconds> timeout;
};

struct Response {
  unsigned status = 0;
  Headers headers;  // in the order received
  std::string body;

  bool is_success() const { return status >= 200 && status <= 299; }
  // "503 Service Unavailable"; see `status_text`.
  std::string status_text() const;
  // The value of the first header with this name (compared ignoring ASCII case), or nullptr.
  const std::string* header(std::string_view name) const;
};

enum class ErrorKind {
  kInvalidRequest,  // the URL or a header cannot be sent; nothing went out
  kConnect,         // name resolution, the TCP connection or the TLS handshake failed
  kTimeout,         // the connection limit or the request limit passed
  kIo,              // the connection failed after it was established
  kResponse,        // the answer is not valid HTTP or is larger than allowed
};

struct Error {
  ErrorKind kind = ErrorKind::kIo;
  // Says what failed, e.g. "failed to connect to 127.0.0.1:9: Connection refused". Never holds
  // a header value or a request body.
  std::string message;

  bool is_timeout() const { return kind == ErrorKind::kTimeout; }
  bool is_connect() const { return kind == ErrorKind::kConnect; }
};

// Sends one request and reads the whole answer. Shared by many tasks at once; implementations
// are safe for concurrent use. Cancelling the calling task (or a time limit around the call)
// stops the request where it is.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual runtime::awaitable<expected<Response, Error>> send(Request request) = 0;
};

// The three-digit code, a space and the standard reason phrase ("404 Not Found"); a code
// without a standard phrase gets "<unknown status code>" ("599 <unknown status code>").
std::string status_text(unsigned status);
// The standard reason phrase, or nothing.
std::optional<std::string_view> reason_phrase(unsigned status);

// The parts of an absolute http or https URL that a request needs.
struct Url {
  bool tls = false;
  std::string host;  // lower case; an IPv6 literal without its brackets
  std::uint16_t port = 0;
  std::string target;       // path and query, at least "/"; the fragment is dropped
  std::string host_header;  // the "Host" value: host (bracketed for IPv6), ":port" unless default
  bool host_is_ip = false;
};

// Reads "http://host[:port][/path][?query][#fragment]" (scheme in either case). Refuses other
// schemes, user information, an empty or malformed host, a port outside 1..65535, and spaces,
// control characters or raw non-ASCII bytes anywhere.
expected<Url, std::string> parse_url(std::string_view text);

}  // namespace tavrel::http
