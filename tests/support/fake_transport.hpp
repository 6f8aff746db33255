// A fake HTTP transport for tests of code that talks HTTP through `http::Transport` (the relay's
// REST client, task routing, the turn router): every request is recorded and answered by a
// handler the test gives, without any socket. A fake relay is a handler that reads the request's
// path and JSON body (the filters of a search) and answers from a fixture store.
//
// Header-only, for the harness test programs (it needs src/ on the include path). Thread-safe:
// requests may come from many tasks at once; the handler is called under no lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/http.hpp"

namespace tavrel::test {

class FakeTransport : public http::Transport {
 public:
  // What a request looked like (secret header values are left out).
  struct Seen {
    std::string method;
    std::string url;
    http::Headers headers;
    std::vector<std::string> secret_header_names;
    std::string body;

    const std::string* header(std::string_view name) const {
      for (const http::Header& h : headers) {
        if (h.name == name) return &h.value;
      }
      return nullptr;
    }
  };
  using Handler = std::function<expected<http::Response, http::Error>(const Seen&)>;

  explicit FakeTransport(Handler handler) : handler_(std::move(handler)) {}

  // Answers every request with this status and body.
  static std::shared_ptr<FakeTransport> answering(unsigned status, std::string body = {}) {
    return std::make_shared<FakeTransport>([status, body](const Seen&) {
      http::Response response;
      response.status = status;
      response.body = body;
      return expected<http::Response, http::Error>(std::move(response));
    });
  }

  runtime::awaitable<expected<http::Response, http::Error>> send(http::Request request) override {
    Seen seen{request.method, request.url, request.headers, {}, request.body};
    for (const http::SecretHeader& h : request.secret_headers) {
      seen.secret_header_names.push_back(h.name);
    }
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    co_return handler_(seen);
  }

  std::vector<Seen> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace tavrel::test
