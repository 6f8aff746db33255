// Status texts and URL reading of the HTTP layer.
#include <gtest/gtest.h>

#include "http/http.hpp"

namespace tavrel::http {
namespace {

// Table-driven checks of two helpers. status_text formats a code with its standard reason phrase,
// or with a marker for unregistered codes. parse_url splits a URL into TLS flag, host, port,
// request target and Host header value, and refuses input that could not be put on the wire as
// given.
TEST(StatusText, CodeAndStandardReasonOrUnknownMarker) {
  struct Case {
    unsigned status;
    const char* text;
  };
  // 299 lies in the success range yet has no registered phrase, so the marker depends on the exact
  // code and not its class.
  const Case cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {504, "504 Gateway Timeout"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_text(c.status), c.text) << c.status;
}

TEST(ParseUrl, ReadsSchemeHostPortAndTarget) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* target;
    const char* host_header;
  };
  // Scheme and host are case-insensitive and the host comes back lowercased. A missing or empty
  // port takes the scheme default, which is then left out of host_header. An empty path becomes
  // "/", the query stays while the fragment is dropped, and IPv6 brackets leave host but stay in
  // host_header.
  const Case cases[] = {
      {"http://127.0.0.1:8080/query", false, "127.0.0.1", 8080, "/query", "127.0.0.1:8080"},
      {"https://Relay.Example.com/events", true, "relay.example.com", 443, "/events",
       "relay.example.com"},
      {"HTTPS://relay.example.com:443", true, "relay.example.com", 443, "/", "relay.example.com"},
      {"http://h?x=1#frag", false, "h", 80, "/?x=1", "h"},
      {"http://h:/a/b?c#d", false, "h", 80, "/a/b?c", "h"},
      {"http://[::1]:9000/v1/task-routing", false, "::1", 9000, "/v1/task-routing", "[::1]:9000"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    EXPECT_EQ(url->tls, c.tls) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
    EXPECT_EQ(url->host_header, c.host_header) << c.url;
  }
}

TEST(ParseUrl, RefusesWhatCannotBeSentSafely) {
  // The two port cases check both ends of the range 1 to 65535.
  const char* bad[] = {
      "ws://relay.example.com",          // not HTTP
      "relay.example.com/query",         // no scheme
      "http://user:pw@host/",            // credentials in the URL
      "http:///path",                    // empty host
      "http://host:0/",                  // port out of range
      "http://host:65536/",              // port out of range
      "http://host:8x/",                 // not a port
      "http://host/a b",                 // space
      "http://host/a\r\nX-Injected: 1",  // header injection
      "http://h\xc3\xa9st/",             // raw non-ASCII
      "http://[::1/",                    // unterminated IPv6 literal
      "http://[nothex]/",                // not an IPv6 address
  };
  // Each entry must fail; the URL is streamed so a failure names the input.
  for (const char* url : bad) EXPECT_FALSE(parse_url(url)) << url;
}

}  // namespace
}  // namespace tavrel::http
