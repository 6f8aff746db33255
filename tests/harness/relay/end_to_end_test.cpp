// The relay handle against the real Node test relay (ws + nostr-tools), with events published by
// nostr-tools' own `Relay` client: a subscription receives them, our publication is acknowledged,
// and after the relay is killed and started again the client reconnects, resubscribes from the
// last time it saw, and delivers every event published while it was away exactly once.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "link_support.hpp"
#include "relay/harness_relay.hpp"
#include "support/node_peer.hpp"
#include "support/node_relay.hpp"

namespace tavrel::relay {
namespace {

using namespace test;
using log::Level;

runtime::awaitable<expected<AuthenticatedConnection, RelayError>> unreachable() {
  co_return unexpected(RelayError::connection_closed());
}

// Events signed and published by nostr-tools, in order; empty after a recorded failure.
std::vector<nostr::Event> publish_with_nostr_tools(const std::string& url, const nostr::Keys& keys,
                                                   const nlohmann::json& templates) {
  const nlohmann::json request = {{"url", url},
                                  {"sk", std::string(keys.secret_key().to_hex().expose())},
                                  {"templates", templates}};
  const auto answer = tavrel::test::run_node_peer("nostr_publisher.mjs", request);
  std::vector<nostr::Event> out;
  if (!answer) return out;
  for (const auto& e : (*answer)["events"]) {
    auto event = nostr::Event::from_json_value(e);
    EXPECT_TRUE(event) << e.dump();
    if (event) out.push_back(std::move(*event));
  }
  return out;
}

nlohmann::json message_template(const base::Uuid& channel, std::uint64_t created_at,
                                std::string content) {
  return {{"kind", 9},
          {"created_at", created_at},
          {"tags", nlohmann::json::array({nlohmann::json::array({"h", channel.to_string()})})},
          {"content", std::move(content)}};
}

class EndToEnd : public ::testing::Test {
 protected:
  // The next relay event (skipping nothing); an empty optional is the "connection dropped" item.
  std::optional<TavrelEvent> next_event(HarnessRelay& handle) {
    auto item = recv_within(rt, handle.events());
    EXPECT_TRUE(item && *item) << "no relay event in time";
    if (!item || !*item) return std::nullopt;
    return std::move(**item);
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
  JitterLog jitter;
  nostr::Keys author = nostr::Keys::generate();
};

TEST_F(EndToEnd, SubscribePublishAndSurviveARelayRestartWithoutLossOrDuplicates) {
  auto relay = tavrel::test::NodeRelay::start({});
  ASSERT_TRUE(relay);
  const std::string url = relay->url();
  std::atomic<bool> reachable{true};
  HarnessRelayOptions options;
  options.timings = short_timings();
  options.timings.jitter = jitter.fn();
  options.connector = [&reachable, url]() {
    if (!reachable) return unreachable();
    return do_connect(url, std::nullopt, agent_keys());
  };
  log::CaptureSink logs;
  auto connected = rt.block_on(
      owned([&]() -> runtime::awaitable<std::optional<expected<HarnessRelay, RelayError>>> {
        co_return co_await HarnessRelay::connect(url, std::nullopt, agent_keys(), options);
      }));
  ASSERT_TRUE(*connected) << (*connected).error().to_string();
  HarnessRelay& handle = **connected;

  const std::uint64_t t0 = now_unix_seconds() - 100;
  const bool queued = rt.block_on(owned([&]() -> runtime::awaitable<bool> {
    auto watermark = co_await handle.set_startup_watermark(t0 - 10);
    auto subscribed = co_await handle.subscribe_channel(channel_a(), std::nullopt, false);
    co_return watermark.has_value() && subscribed.has_value();
  }));
  ASSERT_TRUE(queued);

  // An event published by nostr-tools reaches the main loop's channel.
  const auto first = publish_with_nostr_tools(
      url, author, nlohmann::json::array({message_template(channel_a(), t0, "hello")}));
  ASSERT_EQ(first.size(), 1u);
  auto received = next_event(handle);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->event.id, first[0].id);
  EXPECT_EQ(received->channel, channel_a());

  // Our own event (in a channel we do not follow) is acknowledged by the relay.
  auto own = nostr::sign_event(
      nostr::EventTemplate{9, "from the harness", {{"h", channel_b().to_string()}}, {}},
      *agent_keys());
  ASSERT_TRUE(own);
  const auto published = rt.block_on(owned([&]() -> runtime::awaitable<bool> {
    auto sent = co_await handle.event_publisher().publish_event(*own);
    co_return sent.has_value();
  }));
  ASSERT_TRUE(published);
  const std::string acknowledged = "OK for event " + own->id.to_hex() + ": accepted=true message=";
  const auto deadline = std::chrono::steady_clock::now() + kExpectWithin;
  while (!logs.contains(Level::kDebug, kRelayLogTarget, acknowledged) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls for the relay's answer
  }
  EXPECT_TRUE(logs.contains(Level::kDebug, kRelayLogTarget, acknowledged));

  // The relay goes away; the client notices and keeps trying while it is unreachable.
  reachable = false;
  relay->kill();
  auto dropped = recv_within(rt, handle.events());
  ASSERT_TRUE(dropped && *dropped);
  EXPECT_FALSE(**dropped);
  ASSERT_TRUE(relay->restart());
  // Published while the client was away: one before and one at the time last seen (only a
  // resubscription from that time fetches them), one later.
  const auto away = publish_with_nostr_tools(
      url, author,
      nlohmann::json::array({message_template(channel_a(), t0 - 2, "away 1"),
                             message_template(channel_a(), t0, "away 2"),
                             message_template(channel_a(), t0 + 1, "away 3")}));
  ASSERT_EQ(away.size(), 3u);
  reachable = true;

  std::map<std::string, int> seen;
  while (seen.size() < away.size()) {
    auto event = next_event(handle);
    ASSERT_TRUE(event);
    ++seen[event->event.id.to_hex()];
  }
  // A live event after them: everything the resubscription brought has been handled by now.
  const auto sentinel = publish_with_nostr_tools(
      url, author,
      nlohmann::json::array({message_template(channel_a(), now_unix_seconds(), "live")}));
  ASSERT_EQ(sentinel.size(), 1u);
  for (;;) {
    auto event = next_event(handle);
    ASSERT_TRUE(event);
    if (event->event.id == sentinel[0].id) break;
    ++seen[event->event.id.to_hex()];
  }
  for (const nostr::Event& e : away) EXPECT_EQ(seen[e.id.to_hex()], 1) << e.content;
  EXPECT_FALSE(seen.contains(first[0].id.to_hex()));  // sent again by the relay, dropped here
  EXPECT_EQ(seen.size(), away.size());
  EXPECT_TRUE(
      logs.contains(Level::kDebug, kRelayLogTarget,
                    "subscribed to channel " + channel_a().to_string() + " (with since filter)"));

  rt.block_on(owned([&]() -> runtime::awaitable<void> { co_await handle.shutdown(); }));
}

}  // namespace
}  // namespace tavrel::relay
