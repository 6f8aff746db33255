// Shared pieces of the prompt-context tests: a runtime, a fake relay (support/fake_relay.hpp)
// behind a real `relay::RestClient`, short context limits, a turn context over them, signed fixture events and batches.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "conversation.hpp"
#include "pool/context/channel_info.hpp"
#include "pool/context/context_fetch.hpp"
#include "pool/context/prompt_context.hpp"
#include "queue/batch.hpp"
#include "relay/rest_client.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_relay.hpp"

namespace tavrel::pool::test {

using namespace std::chrono_literals;
using log::Level;
using nlohmann::json;

inline const base::Uuid kChannel = *base::Uuid::parse("0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
inline const std::string kChannelText = "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
inline constexpr std::uint64_t kTime = 1740821400;  // 2025-03-01T09:30:00Z
inline const std::string kRelayUrl = "ws://relay.test";
inline const std::string kQueryUrl = "http://relay.test/query";

// "HTTP error: POST <url> returned HTTP 500 Internal Server Error"
inline std::string http_500_text(const std::string& url = kQueryUrl) {
  return "HTTP error: POST " + url + " returned HTTP 500 Internal Server Error";
}

// A reply that outlasts every test limit (the caller abandons it), a relay error, a fixed body.
inline tavrel::test::FakeRelay::Reply slow_reply() { return {.delay = 10s}; }
inline tavrel::test::FakeRelay::Reply error_reply() { return {.status = 500, .body = "{}"}; }
inline tavrel::test::FakeRelay::Reply body_reply(std::string body) {
  return {.status = 200, .body = std::move(body)};
}

// The limits of the tests: short, and a pause long enough to be told from no pause.
inline ContextLimits test_limits() {
  ContextLimits limits;
  limits.attempt = 400ms;
  limits.retry_pause = 40ms;
  limits.thread_total = 400ms;
  limits.workspace_pulse = 1s;
  limits.workroom_repositories = 1s;
  return limits;
}

// A signed event as the relay returns it.
inline json signed_event(const nostr::Keys& keys, std::uint16_t kind, std::uint64_t created_at,
                         std::vector<nostr::Tag> tags, std::string content) {
  nostr::EventTemplate t;
  t.kind = kind;
  t.created_at = created_at;
  t.tags = std::move(tags);
  t.content = std::move(content);
  return nostr::sign_event(std::move(t), keys).value().to_json_value();
}

inline nostr::Event event_of(const json& value) {
  return nostr::Event::from_json_value(value).value();
}

inline queue::FlushBatch batch_of(std::vector<json> events, const base::Uuid& channel = kChannel) {
  queue::FlushBatch batch;
  batch.channel = channel;
  for (const json& e : events) batch.events.push_back({event_of(e), "mention", {}});
  return batch;
}

class PoolFixture : public ::testing::Test {
 protected:
  relay::RestClient make_client() {
    relay::RestClientOptions options;
    options.jitter = [](std::chrono::nanoseconds) { return std::chrono::nanoseconds(1ms); };
    return relay::RestClient(relay, kRelayUrl, agent_keys, std::nullopt, options);
  }

  // A turn context over `rest` with the test limits, a history of five messages, no owner and
  // the resolver seeded with `seed`. Mutable, for the test to adjust before handing it out.
  std::shared_ptr<PromptContext> make_context(relay::RestClient rest, ChannelInfoSeed seed = {}) {
    auto c = std::make_shared<PromptContext>(rest, ChannelInfoResolver(rest, seed, test_limits()),
                                             agent_keys->clone(),
                                             conversation::Conversations("test-agent", std::nullopt));
    c->context_message_limit = 5;
    c->limits = test_limits();
    return c;
  }
  std::shared_ptr<PromptContext> make_context(ChannelInfoSeed seed = {}) {
    return make_context(make_client(), std::move(seed));
  }

  template <class T>
  T run(runtime::awaitable<T> op) {
    return rt.block_on(std::move(op));
  }

  // The messages logged at this level and target, in order.
  std::vector<std::string> messages(Level level, std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.level == level && r.target == target) out.push_back(r.message);
    }
    return out;
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
  std::shared_ptr<tavrel::test::FakeRelay> relay = std::make_shared<tavrel::test::FakeRelay>();
  std::shared_ptr<const nostr::Keys> agent_keys =
      std::make_shared<const nostr::Keys>(nostr::Keys::generate());
  nostr::Keys alice = nostr::Keys::generate();
  nostr::Keys bob = nostr::Keys::generate();
  log::CaptureSink logs{"trace"};
};

}  // namespace tavrel::pool::test
