// Shared pieces of the relay HTTP tests: a runtime, the scripted local server, a real HTTP
// client with short limits, a REST client whose jitter is recorded (nominal pause and the
// production jitter of it) while only 1 ms is actually waited, and a reader of the NIP-98 event
// inside an "Authorization" header.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "http/client.hpp"
#include "nostr/event.hpp"
#include "relay/jitter.hpp"
#include "relay/rest_client.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/http_test_server.hpp"

namespace tavrel::relay::test {

using namespace std::chrono_literals;

// The event inside "Nostr <base64>", or nothing.
inline std::optional<nostr::Event> nip98_event(const std::string& header) {
  if (!header.starts_with("Nostr ")) return std::nullopt;
  auto json = base::base64_decode(std::string_view(header).substr(6));
  if (!json) return std::nullopt;
  auto event = nostr::Event::from_json(std::string(json->begin(), json->end()));
  if (!event) return std::nullopt;
  return *event;
}

inline std::string tag_value(const nostr::Event& event, std::string_view name) {
  const nostr::Tag* tag = event.find_tag(name);
  return tag && tag->size() > 1 ? (*tag)[1] : std::string();
}

class RestFixture : public ::testing::Test {
 protected:
  static http::ClientOptions short_limits() {
    http::ClientOptions options;
    options.connect_timeout = 2s;
    options.request_timeout = 5s;
    return options;
  }

  // The relay URL as configured: a websocket URL with trailing slashes.
  std::string relay_url() const { return "ws://127.0.0.1:" + std::to_string(server.port()) + "//"; }
  std::string url(std::string_view path) const { return server.url(path); }

  RestClient make_client(std::optional<nostr::Tag> auth_tag = std::nullopt,
                         std::shared_ptr<http::Transport> transport = nullptr) {
    RestClientOptions options;
    options.jitter = [this](std::chrono::nanoseconds nominal) {
      std::lock_guard lock(pauses_mutex);
      nominal_pauses.push_back(nominal);
      jittered_pauses.push_back(jittered_duration(nominal));
      return std::chrono::nanoseconds(1ms);
    };
    return RestClient(transport ? transport : http_client, relay_url(), keys, auth_tag, options);
  }

  template <class T>
  T run(runtime::awaitable<T> op) {
    return rt.block_on(std::move(op));
  }

  std::vector<std::chrono::nanoseconds> nominal() {
    std::lock_guard lock(pauses_mutex);
    return nominal_pauses;
  }
  std::vector<std::chrono::nanoseconds> jittered() {
    std::lock_guard lock(pauses_mutex);
    return jittered_pauses;
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
  tavrel::test::HttpTestServer server;
  std::shared_ptr<http::Client> http_client = http::Client::create(short_limits()).value();
  std::shared_ptr<const nostr::Keys> keys =
      std::make_shared<const nostr::Keys>(nostr::Keys::generate());
  log::CaptureSink logs{"trace"};

 private:
  std::mutex pauses_mutex;
  std::vector<std::chrono::nanoseconds> nominal_pauses;
  std::vector<std::chrono::nanoseconds> jittered_pauses;
};

}  // namespace tavrel::relay::test
