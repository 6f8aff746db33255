/*
 * Connects the harness to a relay and gives it a handle that talks to the relay's background task.
 * `connect` makes the first connection with retries, creates the event, control and command
 * channels, spawns the background task with the authenticated websocket, and builds an HTTP client
 * when none was given. After that, every request (subscribe, publish, reconnect, shutdown) is a
 * command queued on the command channel, and the background task alone uses the websocket.
 * Dropping a live handle sends Shutdown without waiting and aborts the task; `shutdown` instead
 * waits for the task to end, within a bounded time.
 */
#include "relay/harness_relay.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/time_text.hpp"
#include "http/client.hpp"
#include "relay/background.hpp"
#include "runtime/time.hpp"

namespace tavrel::relay {
namespace {

double as_seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// duration_cast truncates toward zero when the clock's tick is coarser than a nanosecond.
runtime::Clock::duration to_clock(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<runtime::Clock::duration>(d);
}

// The first connection: six attempts, a pause before each retry, a terminal error ends it.
runtime::awaitable<expected<AuthenticatedConnection, RelayError>> first_connection(
    const RelayContext& context) {
  // Each failed, retryable attempt overwrites this, so the error returned after the loop is the
  // one from the final attempt.
  std::optional<RelayError> last;
  for (int attempt = 0; attempt < kFirstConnectAttempts; ++attempt) {
    if (attempt > 0) {
      // The first attempt has no pause. Attempt 1 waits kFirstConnectPauseSecs[0], attempt 2 waits
      // [1], and so on. The timings jitter each pause before it is logged and slept.
      const auto pause = context.timings.jittered(
          std::chrono::seconds(kFirstConnectPauseSecs[static_cast<std::size_t>(attempt - 1)]));
      LOG_INFO(kRelayLogTarget,
               fmt::format("retrying initial relay connect (attempt {}) in {:.1f}s", attempt,
                           as_seconds(pause)));
      co_await runtime::sleep(to_clock(pause));
    }
    auto connected = co_await context.connect();
    if (connected) co_return std::move(*connected);
    if (is_terminal_connect_error(connected.error())) {
      LOG_WARN(kRelayLogTarget, fmt::format("initial relay connect failed with terminal error: {}",
                                            connected.error().to_string()));
      co_return unexpected(std::move(connected.error()));
    }
    // Log numbering starts at zero. A first failure logs "attempt 0", and the retry that follows
    // logs "attempt 1". A timeout adds this warning before the general one.
    if (connected.error().timed_out()) {
      LOG_WARN(kRelayLogTarget,
               fmt::format("relay did not open the websocket within {:.0f}s — initial connect "
                           "attempt {} timed out",
                           as_seconds(context.timings.connect.open), attempt));
    }
    LOG_WARN(kRelayLogTarget, fmt::format("initial relay connect attempt {} failed: {}", attempt,
                                          connected.error().to_string()));
    last = std::move(connected.error());
  }
  co_return unexpected(std::move(*last));
}

// Does not wait for room. Any refusal by try_send is reported as ConnectionClosed.
expected<void, RelayError> offer(CommandSender& commands, RelayCommand command) {
  if (commands.try_send(std::move(command))) return {};
  return unexpected(RelayError::connection_closed());
}

}  // namespace

runtime::awaitable<expected<void, RelayError>> RelayEventPublisher::publish_event(
    nostr::Event event) const {
  // Unlike try_publish_event, this waits for room in the channel. It fails only when the send
  // fails.
  CommandSender commands = commands_;
  RelayCommand command{RelayCommand::PublishEvent{std::move(event)}};
  auto sent = co_await commands.send(std::move(command));
  if (!sent) co_return unexpected(RelayError::connection_closed());
  co_return expected<void, RelayError>{};
}

expected<void, RelayError> RelayEventPublisher::try_publish_event(nostr::Event event) const {
  return offer(commands_, RelayCommand{RelayCommand::PublishEvent{std::move(event)}});
}

runtime::awaitable<expected<HarnessRelay, RelayError>> HarnessRelay::connect(
    std::string relay_url, std::optional<nostr::Tag> auth_tag,
    std::shared_ptr<const nostr::Keys> keys, HarnessRelayOptions options) {
  // The URL, keys and tag are copied here because the handle keeps its own copies for REST calls.
  RelayContext context{relay_url, keys, auth_tag, options.timings, std::move(options.connector)};
  auto connection = co_await first_connection(context);
  if (!connection) co_return unexpected(std::move(connection.error()));

  // The event and control channels are both sized by event_channel_capacity (from the environment,
  // default 256). Commands use their own fixed capacity.
  auto [event_tx, event_rx] =
      runtime::channel<std::optional<TavrelEvent>>(event_channel_capacity());
  auto [control_tx, control_rx] = runtime::channel<nostr::Event>(event_channel_capacity());
  auto [command_tx, command_rx] = runtime::channel<RelayCommand>(kCommandChannelCapacity);

  const auto executor = co_await boost::asio::this_coro::executor;
  runtime::JoinHandle<void> task = runtime::spawn(
      executor,
      run_background_task(std::move(context), std::move(*connection), std::move(command_rx),
                          Outlets{std::move(event_tx), std::move(control_tx)}));

  // A transport supplied by the caller is used as it is. Only without one is a client built with
  // the default timeouts.
  std::shared_ptr<http::Transport> http = std::move(options.http);
  if (!http) {
    http::ClientOptions client_options;
    client_options.request_timeout = http::kDefaultRequestTimeout;
    client_options.connect_timeout = http::kDefaultConnectTimeout;
    auto client = http::Client::create(client_options);
    if (!client) {
      // The task sees its command channel close when the sender below goes, and ends by itself.
      co_return unexpected(RelayError::http("failed to build HTTP client: " + client.error()));
    }
    http = std::move(*client);
  }
  co_return HarnessRelay(Parts{std::move(event_rx), std::move(control_rx), std::move(command_tx),
                               std::move(http), std::move(relay_url), std::move(keys),
                               std::move(auth_tag), std::move(task),
                               options.timings.shutdown_wait});
}

HarnessRelay::HarnessRelay(Parts parts) : parts_(std::move(parts)) {}

// The source is marked not live, so its destructor neither sends Shutdown nor aborts the task that
// this handle now owns.
HarnessRelay::HarnessRelay(HarnessRelay&& other) noexcept
    : parts_(std::move(other.parts_)), live_(std::exchange(other.live_, false)) {}

HarnessRelay& HarnessRelay::operator=(HarnessRelay&& other) noexcept {
  if (this != &other) {
    // Stops the task this handle owned before its parts are replaced. Without this, that task
    // would keep running unowned.
    drop();
    parts_ = std::move(other.parts_);
    live_ = std::exchange(other.live_, false);
  }
  return *this;
}

HarnessRelay::~HarnessRelay() { drop(); }

void HarnessRelay::drop() {
  // Clearing live_ first makes a second drop, and a drop after shutdown, do nothing.
  if (!live_) return;
  live_ = false;
  // The Shutdown may never be read: the task is aborted at once.
  (void)parts_.commands.try_send(RelayCommand{RelayCommand::Shutdown{}});
  if (parts_.task) {
    parts_.task->abort();
    parts_.task.reset();
  }
}

// Hands the receiver out once. Later calls give nullopt.
std::optional<ControlReceiver> HarnessRelay::take_control_receiver() {
  return std::exchange(parts_.control, std::nullopt);
}

// Waits for room in the command channel. A send that fails becomes ConnectionClosed.
runtime::awaitable<expected<void, RelayError>> HarnessRelay::queue(RelayCommand command) {
  CommandSender commands = parts_.commands;
  auto sent = co_await commands.send(std::move(command));
  if (!sent) co_return unexpected(RelayError::connection_closed());
  co_return expected<void, RelayError>{};
}

runtime::awaitable<expected<void, RelayError>> HarnessRelay::subscribe_channel(
    base::Uuid channel, std::optional<std::vector<std::uint16_t>> kinds, bool mention_filter) {
  co_return co_await subscribe_channel_from(channel, std::move(kinds), mention_filter,
                                            std::nullopt);
}

runtime::awaitable<expected<void, RelayError>> HarnessRelay::subscribe_channel_from(
    base::Uuid channel, std::optional<std::vector<std::uint16_t>> kinds, bool mention_filter,
    std::optional<std::uint64_t> since) {
  // Subscribe takes since before mention_filter, which is the reverse of this method's parameter
  // order.
  RelayCommand command{RelayCommand::Subscribe{channel, std::move(kinds), since, mention_filter}};
  auto queued = co_await queue(std::move(command));
  if (queued) {
    LOG_DEBUG(kRelayLogTarget, fmt::format("queued subscribe for channel {}", channel.to_string()));
  }
  co_return queued;
}

runtime::awaitable<expected<void, RelayError>> HarnessRelay::unsubscribe_channel(
    base::Uuid channel) {
  RelayCommand command{RelayCommand::Unsubscribe{channel}};
  auto queued = co_await queue(std::move(command));
  if (queued) {
    LOG_DEBUG(kRelayLogTarget,
              fmt::format("queued unsubscribe for channel {}", channel.to_string()));
  }
  co_return queued;
}

runtime::awaitable<expected<void, RelayError>> HarnessRelay::set_startup_watermark(
    std::uint64_t seconds) {
  RelayCommand command{RelayCommand::SetStartupWatermark{seconds}};
  co_return co_await queue(std::move(command));
}

runtime::awaitable<expected<void, RelayError>> HarnessRelay::subscribe_membership_notifications() {
  RelayCommand command{RelayCommand::SubscribeMembership{}};
  co_return co_await queue(std::move(command));
}

runtime::awaitable<expected<void, RelayError>> HarnessRelay::subscribe_observer_control() {
  RelayCommand command{RelayCommand::SubscribeObserverControl{}};
  co_return co_await queue(std::move(command));
}

runtime::awaitable<expected<void, RelayError>> HarnessRelay::reconnect() {
  // The warning is logged even when queuing the Reconnect then fails.
  LOG_WARN(kRelayLogTarget, "relay connection lost — reconnecting…");
  RelayCommand command{RelayCommand::Reconnect{}};
  co_return co_await queue(std::move(command));
}

runtime::awaitable<void> HarnessRelay::shutdown() {
  if (!live_) co_return;
  // Setting live_ false first means the destructor's drop does nothing afterwards. The sender is
  // moved out, so the channel loses this handle's sender once stop finishes.
  live_ = false;
  CommandSender commands = std::move(parts_.commands);
  std::optional<runtime::JoinHandle<void>> task = std::exchange(parts_.task, std::nullopt);
  const auto wait = parts_.shutdown_wait;

  // Both the Shutdown and the task's end are bounded: a full command channel must not hold the
  // harness on its way out.
  auto stop = [](CommandSender commands,
                 std::optional<runtime::JoinHandle<void>> task) -> runtime::awaitable<void> {
    (void)co_await commands.send(RelayCommand{RelayCommand::Shutdown{}});
    if (task) (void)co_await task->join();
  };
  // The task handle is passed by copy, so this frame keeps one to abort if the limit passes.
  auto stopping = stop(std::move(commands), task);
  auto stopped = co_await runtime::with_timeout(to_clock(wait), std::move(stopping));
  // On timeout, the Shutdown send or the join is abandoned and the task is aborted. Either way,
  // shutdown itself returns within roughly shutdown_wait.
  if (!stopped) {
    LOG_WARN(kRelayLogTarget, fmt::format("relay background task did not finish in {} — aborting",
                                          base::duration_text(wait)));
    if (task) task->abort();
  }
}

expected<void, RelayError> HarnessRelay::try_publish_event(nostr::Event event) {
  return offer(parts_.commands, RelayCommand{RelayCommand::PublishEvent{std::move(event)}});
}

// The publisher holds a copy of the same command sender, so its events go through the channel this
// handle uses.
RelayEventPublisher HarnessRelay::event_publisher() const {
  return RelayEventPublisher(parts_.commands);
}

// A new client is built on each call from the stored transport, URL, keys and tag.
RestClient HarnessRelay::rest_client() const {
  return RestClient(parts_.http, parts_.relay_url, parts_.keys, parts_.auth_tag);
}

runtime::awaitable<expected<DiscoveredChannels, RelayError>> HarnessRelay::discover_channels()
    const {
  co_return co_await relay::discover_channels(rest_client());
}

expected<nostr::Event, RelayError> HarnessRelay::build_typing_event(
    const base::Uuid& channel, std::optional<std::string_view> root_id,
    std::optional<std::string_view> reply_to_id) const {
  nostr::EventTemplate event_template;
  event_template.kind = kTypingIndicatorKind;
  event_template.tags = thread_scope_tags(channel, root_id, reply_to_id);
  // The template sets only kind and tags. A signing failure becomes AuthFailed with the signer's
  // message.
  auto signed_event = nostr::sign_event(std::move(event_template), *parts_.keys);
  if (!signed_event) return unexpected(RelayError::auth_failed(signed_event.error().message));
  return std::move(*signed_event);
}

std::vector<nostr::Tag> thread_scope_tags(const base::Uuid& channel,
                                          std::optional<std::string_view> root_id,
                                          std::optional<std::string_view> reply_to_id) {
  std::vector<nostr::Tag> tags{{"h", channel.to_string()}};
  // A root without a reply id is ignored. Channel c gives only ["h", c].
  if (!reply_to_id) return tags;
  // With root t and reply r, where t differs from r, the tags are h, ["e", t, "", "root"], ["e",
  // r, "", "reply"]. When t equals r, or there is no root, only the reply tag follows h.
  if (root_id && *root_id != *reply_to_id) {
    tags.push_back({"e", std::string(*root_id), "", "root"});
  }
  tags.push_back({"e", std::string(*reply_to_id), "", "reply"});
  return tags;
}

}  // namespace tavrel::relay
