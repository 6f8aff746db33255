// The harness's one handle on the relay, and the small publish-only handle handed to the
// presence publisher, the observer mirror and the run-progress frame sender.
//
// `HarnessRelay::connect` makes the first authenticated connection on the calling task (six
// attempts on a back-off ladder of 1, 2, 4, 8 and 16 s, jittered; a terminal error ends it at
// once), creates the event, control and command channels, starts the background task and builds
// the shared HTTP client. The handle then queues commands (fire-and-forget: an operation
// succeeds once its command is in the command channel; nothing travels back), publishes events,
// builds typing indicators, hands out REST clients and stops the task.
//
// Ownership: one task (the main task, or the setup-mode listener) owns a handle and the event
// receiver inside it; publisher copies are used from other tasks at once, all sending on the one
// bounded command channel (64 commands). Queueing operations wait for room; the two
// `try_publish_event` never wait. Once the background task has ended every queueing operation
// fails with "Connection closed". `shutdown` stops the task within the shutdown wait (5 s),
// aborting it when it does not end in time; dropping a handle without `shutdown` offers a
// Shutdown and aborts the task at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/uuid.hpp"
#include "http/http.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "relay/bg_context.hpp"
#include "relay/channel_discovery.hpp"
#include "relay/commands.hpp"
#include "relay/relay_error.hpp"
#include "relay/rest_client.hpp"
#include "runtime/task.hpp"

namespace tavrel::relay {

inline constexpr int kFirstConnectAttempts = 6;
// Pauses (in seconds) before the 2nd to 6th attempt of the first connection.
inline constexpr std::array<int, 5> kFirstConnectPauseSecs{1, 2, 4, 8, 16};

// The publish-only handle. Copies are further senders on the same command channel.
class RelayEventPublisher {
 public:
  explicit RelayEventPublisher(CommandSender commands) : commands_(std::move(commands)) {}

  // Queues the event, waiting for room; ConnectionClosed once the background task has ended.
  runtime::awaitable<expected<void, RelayError>> publish_event(nostr::Event event) const;
  // Offers the event without waiting; when the command channel is full or closed the event is
  // dropped and the result is ConnectionClosed.
  expected<void, RelayError> try_publish_event(nostr::Event event) const;

 private:
  // Sending is thread-safe; `mutable` only because the channel's operations are not const.
  mutable CommandSender commands_;
};

struct HarnessRelayOptions {
  RelayTimings timings;
  // Empty: the program's HTTP client (10 s per request, 5 s to connect).
  std::shared_ptr<http::Transport> http;
  // Empty: `do_connect`. Tests replace it.
  Connector connector;
};

class HarnessRelay {
 public:
  // What `connect` assembles; also how tests build a handle around a task they started.
  struct Parts {
    EventReceiver events;
    std::optional<ControlReceiver> control;
    CommandSender commands;
    std::shared_ptr<http::Transport> http;
    std::string relay_url;
    std::shared_ptr<const nostr::Keys> keys;
    std::optional<nostr::Tag> auth_tag;
    std::optional<runtime::JoinHandle<void>> task;
    std::chrono::nanoseconds shutdown_wait = kShutdownWait;
  };

  // The first connection, the channels, the background task and the HTTP client. Fails with the
  // first terminal error, the error of the sixth failed attempt, or Http "failed to build HTTP
  // client: {}".
  static runtime::awaitable<expected<HarnessRelay, RelayError>> connect(
      std::string relay_url, std::optional<nostr::Tag> auth_tag,
      std::shared_ptr<const nostr::Keys> keys, HarnessRelayOptions options = {});

  explicit HarnessRelay(Parts parts);
  HarnessRelay(HarnessRelay&& other) noexcept;
  HarnessRelay& operator=(HarnessRelay&& other) noexcept;
  HarnessRelay(const HarnessRelay&) = delete;
  HarnessRelay& operator=(const HarnessRelay&) = delete;
  ~HarnessRelay();

  // Relay events; the empty item means that the connection dropped (answer it with
  // `reconnect`). The owner receives from it directly.
  EventReceiver& events() { return parts_.events; }
  // The owner-control receiver, taken out once (nothing the second time).
  std::optional<ControlReceiver> take_control_receiver();

  // Queues Subscribe for the channel with no since (the background task uses the startup
  // watermark or the current time).
  runtime::awaitable<expected<void, RelayError>> subscribe_channel(
      base::Uuid channel, std::optional<std::vector<std::uint16_t>> kinds, bool mention_filter);
  runtime::awaitable<expected<void, RelayError>> subscribe_channel_from(
      base::Uuid channel, std::optional<std::vector<std::uint16_t>> kinds, bool mention_filter,
      std::optional<std::uint64_t> since);
  runtime::awaitable<expected<void, RelayError>> unsubscribe_channel(base::Uuid channel);
  runtime::awaitable<expected<void, RelayError>> set_startup_watermark(std::uint64_t seconds);
  runtime::awaitable<expected<void, RelayError>> subscribe_membership_notifications();
  runtime::awaitable<expected<void, RelayError>> subscribe_observer_control();
  // Logs "relay connection lost — reconnecting…", then queues Reconnect.
  runtime::awaitable<expected<void, RelayError>> reconnect();

  // Stops the background task: queues Shutdown and waits for the task to end, both within the
  // shutdown wait; after it the task is aborted with a warning. Leaves the handle empty.
  runtime::awaitable<void> shutdown();

  // Offers PublishEvent without waiting; dropped with ConnectionClosed when the channel is full
  // or closed.
  expected<void, RelayError> try_publish_event(nostr::Event event);
  RelayEventPublisher event_publisher() const;

  // A REST client on the handle's shared HTTP client.
  RestClient rest_client() const;
  // The channels the agent belongs to, through `rest_client`.
  runtime::awaitable<expected<DiscoveredChannels, RelayError>> discover_channels() const;
  // A signed typing indicator (kind 20002, empty content, the scope tags) by the agent's keys.
  expected<nostr::Event, RelayError> build_typing_event(
      const base::Uuid& channel, std::optional<std::string_view> root_id,
      std::optional<std::string_view> reply_to_id) const;

  const std::string& relay_url() const { return parts_.relay_url; }

 private:
  runtime::awaitable<expected<void, RelayError>> queue(RelayCommand command);
  void drop();

  Parts parts_;
  bool live_ = true;  // false once moved from or shut down
};

// The scope tags of an event placed in a channel or thread: ["h", channel], then, only with a
// reply-to id, ["e", root, "", "root"] when a root is given and differs from it, and
// ["e", reply-to, "", "reply"].
std::vector<nostr::Tag> thread_scope_tags(const base::Uuid& channel,
                                          std::optional<std::string_view> root_id,
                                          std::optional<std::string_view> reply_to_id);

}  // namespace tavrel::relay
