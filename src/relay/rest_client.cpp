/*
 * Sends the relay's HTTP operations (query, count, event submission and any other posted request)
 * through one retry loop that signs each attempt with a fresh NIP-98 authorization header. The
 * websocket URL is turned into an HTTP base URL once, at construction. Each public method copies
 * the client into a static coroutine of `RestClientOps`, which builds the URL, calls
 * `post_with_retry` and, for search and submit, parses the body as strict JSON. Timeouts, connect
 * errors and the statuses 429, 502, 503 and 504 are retried after doubling, jittered pauses; any
 * other failure returns at once.
 */
#include "relay/rest_client.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "nostr/nip98.hpp"
#include "relay/jitter.hpp"
#include "runtime/time.hpp"

namespace tavrel::relay {

namespace {

// The search resumes just past each inserted text, so a replacement that contains `from` is never
// scanned again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool retriable_status(unsigned status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

}  // namespace

std::string rest_base_url(std::string_view relay_url) {
  std::string url = replace_all(std::string(relay_url), "wss://", "https://");
  url = replace_all(std::move(url), "ws://", "http://");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

RestClient::RestClient(std::shared_ptr<http::Transport> client, std::string_view relay_url,
                       std::shared_ptr<const nostr::Keys> keys,
                       const std::optional<nostr::Tag>& auth_tag, RestClientOptions options)
    : client_(std::move(client)),
      base_url_(rest_base_url(relay_url)),
      keys_(std::move(keys)),
      options_(std::move(options)) {
  // The tag's values are serialized once as compact JSON and sent as the x-auth-tag header on
  // every request.
  if (auth_tag) auth_tag_ = base::dump_compact(nlohmann::json(auth_tag->values()));
  // A jitter supplied by the caller is kept; only an empty one gets the default.
  if (!options_.jitter) {
    options_.jitter = [](std::chrono::nanoseconds d) { return jittered_duration(d); };
  }
}

// Each call signs a new event with a fresh v4 UUID, so every retry attempt carries its own header;
// the body, when given, goes into the event template.
expected<std::string, RelayError> RestClient::nip98_header(
    std::string_view method, std::string_view url,
    std::optional<std::span<const std::uint8_t>> body) const {
  auto event_template =
      nostr::nip98::http_auth_template(url, method, base::Uuid::v4().to_string(), body);
  auto event = nostr::sign_event(std::move(event_template), *keys_);
  if (!event) return unexpected(RelayError::http("NIP-98 sign error: " + event.error().message));
  return nostr::nip98::authorization_header_value(*event);
}

// The coroutines behind the public operations. Each takes the client by value, so a call does
// not depend on the object it was made on.
struct RestClientOps {
  static runtime::awaitable<expected<http::Response, RelayError>> post_with_retry(
      RestClient self, std::string method, std::string url, std::string body) {
    std::optional<std::string> last_error;
    for (int step = 0; step < kHttpMaxAttempts; ++step) {
      if (step > 0) {
        // The nominal pause doubles with each retry, starting from `first_retry_pause`: with a
        // first pause of 1 s, retries 1, 2 and 3 wait 1, 2 and 4 s before jitter. No pause
        // precedes the first attempt.
        const auto nominal = self.options_.first_retry_pause * (1 << (step - 1));
        const std::chrono::nanoseconds pause = self.options_.jitter(nominal);
        const double seconds = std::chrono::duration<double>(pause).count();
        LOG_DEBUG(kRelayLogTarget, fmt::format("retrying {} {} (attempt {}) in {:.1f}s", method,
                                               url, step, seconds));
        co_await runtime::sleep(pause);
      }

      // A header that cannot be built still lets the request go out; the relay then answers
      // for itself (401).
      auto authorization = self.nip98_header(method, url, bytes_of(body));
      http::Request request;
      request.method = method;
      request.url = url;
      // A header that could not be built becomes an empty Authorization value rather than ending
      // the request.
      request.headers.push_back({"Authorization", authorization ? *authorization : std::string()});
      request.headers.push_back({"Content-Type", "application/json"});
      if (self.auth_tag_) request.headers.push_back({"x-auth-tag", *self.auth_tag_});
      request.body = body;

      auto sending = self.client_->send(std::move(request));
      auto sent = co_await std::move(sending);
      if (!sent) {
        const http::Error& error = sent.error();
        // Only timeouts and connect failures are retried; any other transport error returns at
        // once.
        if (!error.is_timeout() && !error.is_connect()) {
          co_return unexpected(RelayError::http(error.message));
        }
        LOG_WARN(kRelayLogTarget,
                 fmt::format("{} {} network error: {}", method, url, error.message));
        last_error = error.message;
        continue;
      }
      if (sent->is_success()) co_return std::move(*sent);
      const std::string status = sent->status_text();
      // Any status other than 429, 502, 503 or 504 fails without a retry.
      if (!retriable_status(sent->status)) {
        co_return unexpected(
            RelayError::http(fmt::format("{} {} returned HTTP {}", method, url, status)));
      }
      LOG_WARN(kRelayLogTarget,
               fmt::format("{} {} returned retriable HTTP {}", method, url, status));
      last_error = fmt::format("{} {} returned HTTP {}", method, url, status);
    }
    // After the last attempt the most recent failure's text is returned; earlier ones are only
    // logged.
    co_return unexpected(RelayError::http(last_error.value_or(std::string())));
  }

  static runtime::awaitable<expected<nlohmann::json, RelayError>> search(
      RestClient self, std::string path, std::vector<nostr::Filter> filters) {
    // A failure to serialize the filters returns before any request is made.
    auto body = nostr::filters_as_json(filters);
    if (!body) {
      co_return unexpected(RelayError::http("filter serialize error: " + body.error().message));
    }
    auto posting = post_with_retry(self, "POST", self.base_url_ + path, std::move(*body));
    auto response = co_await std::move(posting);
    if (!response) co_return unexpected(std::move(response.error()));
    // The body is parsed strictly, so a success response without valid JSON still becomes an http
    // error.
    auto parsed = base::parse_json_strict(response->body);
    if (!parsed) {
      co_return unexpected(
          RelayError::http("error decoding response body: " + parsed.error().message));
    }
    co_return std::move(*parsed);
  }

  static runtime::awaitable<expected<nlohmann::json, RelayError>> submit(RestClient self,
                                                                         nostr::Event event) {
    auto posting = post_with_retry(self, "POST", self.base_url_ + "/events", event.as_json());
    auto response = co_await std::move(posting);
    if (!response) co_return unexpected(std::move(response.error()));
    // The body is cleaned to valid UTF-8 before parsing, and an empty body yields JSON null
    // instead of a parse error.
    const std::string text = base::sanitize_utf8(response->body);
    if (text.empty()) co_return nlohmann::json(nullptr);
    auto parsed = base::parse_json_strict(text);
    if (!parsed) co_return unexpected(RelayError::http(parsed.error().message));
    co_return std::move(*parsed);
  }
};

runtime::awaitable<expected<nlohmann::json, RelayError>> RestClient::query(
    std::vector<nostr::Filter> filters) const {
  // `query` and `count` differ only in the path posted to.
  return RestClientOps::search(*this, "/query", std::move(filters));
}

runtime::awaitable<expected<nlohmann::json, RelayError>> RestClient::count(
    std::vector<nostr::Filter> filters) const {
  return RestClientOps::search(*this, "/count", std::move(filters));
}

runtime::awaitable<expected<nlohmann::json, RelayError>> RestClient::submit_event(
    nostr::Event event) const {
  return RestClientOps::submit(*this, std::move(event));
}

runtime::awaitable<expected<http::Response, RelayError>> RestClient::bridge_post(
    std::string path, std::string body) const {
  // Posts to the base URL plus `path` and returns the raw response without parsing it.
  return RestClientOps::post_with_retry(*this, "POST", base_url_ + path, std::move(body));
}

runtime::awaitable<expected<http::Response, RelayError>> RestClient::request_with_retry(
    std::string method, std::string url, std::string body) const {
  // Takes a full URL and any method, so `base_url_` is not applied.
  return RestClientOps::post_with_retry(*this, std::move(method), std::move(url), std::move(body));
}

}  // namespace tavrel::relay
