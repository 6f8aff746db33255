// Shared pieces of the relay background tests: a scripted relay connection whose received frames
// the test reads back, a latch a relay script waits on, signed sample events, short timings with
// a recording jitter (the nominal pause is recorded, a thousandth of it is waited), and a
// fixture holding a runtime and one authenticated websocket to a recording relay.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "nostr/event.hpp"
#include "relay/background.hpp"
#include "relay/bg_context.hpp"
#include "relay/commands.hpp"
#include "relay/connection.hpp"
#include "relay/wire.hpp"
#include "runtime/kit_fixture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "support/scripted_relay.hpp"

namespace tavrel::relay::test {

using namespace std::chrono_literals;
using runtime::owned;

// How long a test waits for something the relay or the client is expected to do.
inline constexpr auto kExpectWithin = std::chrono::seconds(15);

// Opened once by the test; a relay script waits on it (bounded, so a failed test cannot hang).
class Latch {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = kExpectWithin) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The text frames a relay connection received, in order.
class FrameLog {
 public:
  void push(std::string frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    cv_.notify_all();
  }
  // Waits until at least `n` frames arrived (bounded) and returns all of them.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kExpectWithin, [&] { return frames_.size() >= n; });
    return frames_;
  }
  // Waits until a frame equal to `text` arrived (bounded) and returns the frames up to it.
  std::vector<std::string> wait_until_seen(const std::string& text) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kExpectWithin,
                 [&] { return std::find(frames_.begin(), frames_.end(), text) != frames_.end(); });
    return frames_;
  }
  std::vector<std::string> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
};

// Answers the NIP-42 handshake: a challenge, then OK for the client's AUTH.
inline void accept_auth(tavrel::test::RelayPeer& peer) {
  peer.send_text(R"(["AUTH","challenge"])");
  const auto auth = peer.read_text();
  if (!auth) return;
  const auto json = nlohmann::json::parse(*auth, nullptr, false);
  std::string id = "0";
  if (json.is_array() && json.size() > 1 && json[1].contains("id")) id = json[1]["id"];
  peer.send_text(nlohmann::json::array({"OK", id, true, ""}).dump());
}

// Records every text frame until the client goes.
inline void record_frames(tavrel::test::RelayPeer& peer, FrameLog& log) {
  while (auto frame = peer.read_text()) log.push(std::move(*frame));
}

inline nlohmann::json frame_json(const std::string& text) { return nlohmann::json::parse(text); }

inline const nostr::Keys& author_keys() {
  static const nostr::Keys keys = nostr::Keys::generate();
  return keys;
}

inline std::shared_ptr<const nostr::Keys> agent_keys() {
  static const auto keys = std::make_shared<const nostr::Keys>(nostr::Keys::generate());
  return keys;
}

inline base::Uuid channel_a() { return *base::Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301"); }
inline base::Uuid channel_b() { return *base::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"); }

// A signed event with the given kind, tags and time; every call gives a new id.
inline nostr::Event signed_event(std::uint16_t kind, std::vector<nostr::Tag> tags,
                                 std::uint64_t created_at = 1'700'000'000,
                                 const nostr::Keys& keys = author_keys()) {
  static std::atomic<std::uint64_t> counter{0};
  nostr::EventTemplate t{kind, "event " + std::to_string(++counter), std::move(tags), created_at};
  return nostr::sign_event(std::move(t), keys).value();
}

inline nostr::Event channel_message(const base::Uuid& channel,
                                    std::uint64_t created_at = 1'700'000'000) {
  return signed_event(9, {{"h", channel.to_string()}}, created_at);
}

// The nominal pauses asked for (in order), each waited as a thousandth of itself.
class JitterLog {
 public:
  JitterFn fn() {
    return [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mutex_);
      nominal_.push_back(d);
      return d / 1000;
    };
  }
  std::vector<std::chrono::nanoseconds> nominal() const {
    std::lock_guard lock(mutex_);
    return nominal_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> nominal_;
};

// Short limits for tests; the pacing and penalty are short but measurable.
inline RelayTimings short_timings() {
  RelayTimings timings;
  timings.send_limit = 5s;
  timings.close_limit = 2s;
  timings.pacing = 20ms;
  timings.drain_penalty = 500ms;
  timings.shutdown_wait = 2s;
  return timings;
}

inline RelayContext test_context(std::string relay_url, RelayTimings timings = short_timings()) {
  RelayContext context;
  context.relay_url = std::move(relay_url);
  context.keys = agent_keys();
  context.timings = std::move(timings);
  return context;
}

// The messages of the captured records with this level and relay target, in order.
inline std::vector<std::string> relay_logs(const log::CaptureSink& sink, log::Level level) {
  std::vector<std::string> out;
  for (const log::Record& r : sink.records()) {
    if (r.level == level && r.target == kRelayLogTarget) out.push_back(r.message);
  }
  return out;
}

inline std::size_t count_prefixed(const std::vector<std::string>& lines, std::string_view prefix) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

// A runtime and one authenticated websocket to a relay that records every frame it receives.
class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = rt.block_on(owned(
        [&]() -> runtime::awaitable<std::optional<expected<AuthenticatedConnection, RelayError>>> {
          co_return co_await do_connect(relay.url(), std::nullopt, agent_keys());
        }));
    ASSERT_TRUE(*connected) << (*connected).error().to_string();
    socket.emplace(std::move((*connected)->websocket));
  }

  template <class F>
  auto run(F f) {
    return rt.block_on(owned(std::move(f)));
  }

  // The frames the client sent since the last call: a marker frame is sent after them and the
  // relay is waited for until it arrives.
  std::vector<std::string> frames_so_far() {
    const std::string marker = "marker-" + std::to_string(++markers_);
    const bool marked = run([&]() -> runtime::awaitable<bool> {
      auto done = co_await ws_send_timeout(*socket, OutgoingMessage::text(marker), 5s);
      co_return done.has_value();
    });
    EXPECT_TRUE(marked);
    const std::vector<std::string> frames = sent.wait_until_seen(marker);
    std::vector<std::string> fresh;
    for (std::size_t i = consumed_; i < frames.size(); ++i) {
      if (!frames[i].starts_with("marker-")) fresh.push_back(frames[i]);
    }
    consumed_ = frames.size();
    return fresh;
  }

  runtime::Runtime rt{runtime::test::small_runtime()};
  FrameLog sent;  // what the client sent after the handshake
  tavrel::test::ScriptedRelay relay{[this](tavrel::test::RelayPeer& peer) {
    accept_auth(peer);
    record_frames(peer, sent);
  }};
  RelayContext context = test_context(relay.url());
  std::optional<ws_client::WebSocket> socket;

 private:
  std::size_t markers_ = 0;
  std::size_t consumed_ = 0;
};

// A scripted relay whose connections follow their own scripts, by the order they were accepted;
// connections beyond the list follow the last script.
class ConnectionScripts {
 public:
  using Script = std::function<void(tavrel::test::RelayPeer&)>;
  explicit ConnectionScripts(std::vector<Script> scripts)
      : scripts_(std::move(scripts)), relay_([this](tavrel::test::RelayPeer& peer) {
          const std::size_t i = next_.fetch_add(1);
          scripts_[std::min(i, scripts_.size() - 1)](peer);
        }) {}

  std::string url() const { return relay_.url(); }
  std::size_t connections() const { return relay_.connections_accepted(); }

 private:
  std::vector<Script> scripts_;
  std::atomic<std::size_t> next_{0};
  tavrel::test::ScriptedRelay relay_;
};

// Closes the connection right after the websocket upgrade, before any challenge.
inline void refuse(tavrel::test::RelayPeer&) {}

// A background task started on its first connection, with the test's ends of its channels.
struct BackgroundRun {
  CommandSender commands;
  EventReceiver events;
  ControlReceiver control;
  runtime::JoinHandle<void> task;
};

inline std::optional<BackgroundRun> start_background(runtime::Runtime& rt, RelayContext context,
                                                     std::size_t event_capacity = 16) {
  return rt.block_on(owned([&]() -> runtime::awaitable<std::optional<BackgroundRun>> {
    auto connection = co_await context.connect();
    if (!connection) {
      ADD_FAILURE() << "first connection failed: " << connection.error().to_string();
      co_return std::nullopt;
    }
    auto [etx, erx] = runtime::channel<std::optional<TavrelEvent>>(event_capacity);
    auto [ctx, crx] = runtime::channel<nostr::Event>(event_capacity);
    auto [command_tx, command_rx] = runtime::channel<RelayCommand>(kCommandChannelCapacity);
    auto executor = co_await boost::asio::this_coro::executor;
    auto task =
        runtime::spawn(executor, run_background_task(std::move(context), std::move(*connection),
                                                     std::move(command_rx),
                                                     Outlets{std::move(etx), std::move(ctx)}));
    co_return BackgroundRun{std::move(command_tx), std::move(erx), std::move(crx), std::move(task)};
  }));
}

// The next item of a receiver within `limit`; nothing when the limit passed first.
template <class T>
std::optional<std::optional<T>> recv_within(runtime::Runtime& rt, runtime::Receiver<T>& receiver,
                                            std::chrono::milliseconds limit = kExpectWithin) {
  return rt.block_on(owned([&]() -> runtime::awaitable<std::optional<std::optional<T>>> {
    auto item = co_await runtime::with_timeout(limit, receiver.recv());
    if (!item) co_return std::nullopt;
    co_return std::move(*item);
  }));
}

inline bool send_command(runtime::Runtime& rt, CommandSender& commands, RelayCommand command) {
  return rt.block_on(owned([&]() -> runtime::awaitable<bool> {
    auto sent = co_await commands.send(std::move(command));
    co_return sent.has_value();
  }));
}

// Waits (bounded) for the task to end; false when it is still running after `limit`.
inline bool ended_within(runtime::Runtime& rt, runtime::JoinHandle<void> task,
                         std::chrono::milliseconds limit = kExpectWithin) {
  return rt.block_on(owned([&]() -> runtime::awaitable<bool> {
    auto joined = co_await runtime::with_timeout(limit, task.join());
    co_return joined.has_value();
  }));
}

}  // namespace tavrel::relay::test
