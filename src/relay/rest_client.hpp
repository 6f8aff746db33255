// The relay's HTTP interface: search stored events (POST "/query"), count them ("/count") and
// store one signed event ("/events"). Every request is a POST with a JSON body and a fresh NIP-98
// "Authorization" header signed with the agent's key (new nonce and time on every attempt), plus
// "x-auth-tag" with the owner attestation tag when the agent has one.
//
// A request that fails for a passing reason (a time limit, a failed connection, HTTP 429, 502,
// 503 or 504) is sent again up to three times, after pauses of 0.5, 1 and 2 seconds, each scaled
// by the relay jitter (relay/jitter.hpp). Any other failure ends the call at once. Failures are
// `RelayError::Http` values; the relay's answers are parsed as JSON and otherwise passed through
// unread: callers interpret them and bound each call with their own time limit.
//
// A `RestClient` is a small value: copies (`clone`, or plain copying) share the one HTTP
// transport and the key pair, and any number of tasks use copies at once; it takes no lock and
// keeps no state between calls. Its operations copy the client into their own coroutine frame, so
// a call outlives the object it was made on. Cancelling the calling task (or a time limit around
// the call) stops it where it is: an attempt in progress is abandoned and no further attempt is
// made.
//
// Log events (target "tavrel_acp::relay"): DEBUG before each retry, WARN on each retriable
// failure. No header value or body is ever logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "http/http.hpp"
#include "nostr/event.hpp"
#include "nostr/filter.hpp"
#include "nostr/keys.hpp"
#include "relay/relay_error.hpp"
#include "runtime/poll.hpp"

namespace tavrel::relay {

// Attempts of one request, and the pause before the second; each later pause doubles.
inline constexpr int kHttpMaxAttempts = 4;
inline constexpr auto kHttpFirstRetryPause = std::chrono::milliseconds(500);

// Turns a nominal pause into the one that is waited.
using JitterFn = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)>;

struct RestClientOptions {
  std::chrono::nanoseconds first_retry_pause = kHttpFirstRetryPause;
  // Empty: `relay::jittered_duration`. Tests inject a fixed value here.
  JitterFn jitter;
};

// The HTTP base URL of a relay websocket URL: every "wss://" becomes "https://", then every
// "ws://" becomes "http://", then trailing "/" characters are removed.
std::string rest_base_url(std::string_view relay_url);

class RestClient {
 public:
  // `auth_tag`: the owner attestation tag, sent as a compact JSON array of its texts.
  RestClient(std::shared_ptr<http::Transport> client, std::string_view relay_url,
             std::shared_ptr<const nostr::Keys> keys, const std::optional<nostr::Tag>& auth_tag,
             RestClientOptions options = {});

  RestClient clone() const { return *this; }

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& auth_tag() const { return auth_tag_; }
  const nostr::PublicKey& public_key() const { return keys_->public_key(); }
  // The agent's key pair, for signing what the caller submits through this client.
  const nostr::Keys& keys() const { return *keys_; }
  const std::shared_ptr<http::Transport>& transport() const { return client_; }

  // POST "/query" with the filters as one JSON array; the answer parsed as JSON.
  runtime::awaitable<expected<nlohmann::json, RelayError>> query(
      std::vector<nostr::Filter> filters) const;
  // The same against "/count".
  runtime::awaitable<expected<nlohmann::json, RelayError>> count(
      std::vector<nostr::Filter> filters) const;
  // POST "/events" with the event's NIP-01 JSON; JSON null when the answer body is empty.
  runtime::awaitable<expected<nlohmann::json, RelayError>> submit_event(nostr::Event event) const;

  // The authenticated POST under the three above: `path` starts with "/"; returns the first
  // response with a status from 200 to 299.
  runtime::awaitable<expected<http::Response, RelayError>> bridge_post(std::string path,
                                                                       std::string body) const;
  // The retry schedule around one request to a full URL.
  runtime::awaitable<expected<http::Response, RelayError>> request_with_retry(
      std::string method, std::string url, std::string body) const;

  // "Nostr " and the base64 of a freshly signed NIP-98 event for this request.
  expected<std::string, RelayError> nip98_header(
      std::string_view method, std::string_view url,
      std::optional<std::span<const std::uint8_t>> body) const;

 private:
  std::shared_ptr<http::Transport> client_;
  std::string base_url_;
  std::shared_ptr<const nostr::Keys> keys_;
  std::optional<std::string> auth_tag_;
  RestClientOptions options_;

  friend struct RestClientOps;
};

}  // namespace tavrel::relay
