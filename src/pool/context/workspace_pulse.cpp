/*
 * Builds the workspace pulse for the author of the batch's last event from the cached channel
 * snapshot and relay queries, bounded by the pulse's time limit.
 */
#include "pool/context/workspace_pulse.hpp"

#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "pulse/gather.hpp"
#include "relay/query_fn.hpp"
#include "runtime/time.hpp"

namespace tavrel::pool {

runtime::awaitable<std::optional<std::string>> fetch_workspace_pulse(
    queue::FlushBatch batch, std::optional<queue::PromptChannelInfo> channel_info,
    SharedPromptContext context) {
  if (!context->workspace_pulse || batch.events.empty()) co_return std::nullopt;
  const std::string asker = batch.events.back().event.pubkey.to_hex();
  const std::string agent = context->keys.public_key().to_hex();
  // Keys are compared as hex text, so a batch that ends with the agent's own event gets no pulse.
  if (asker == agent) co_return std::nullopt;
  const bool in_dm = channel_info && channel_info->channel_type == "dm";

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives no pulse rather than a wrapped unsigned time.
  if (since_epoch.count() < 0) co_return std::nullopt;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  pulse::ChannelSnapshot snapshot = context->channel_info.snapshot();
  // The display pointer points into the context, which this coroutine's handle keeps alive while
  // the gathering is awaited below. The DM flag is set only for a type known to be "dm".
  const pulse::PulseRequest request{
      asker, agent, batch.channel,
      context->date_time_display ? &*context->date_time_display : nullptr, in_dm};
  auto gathering =
      pulse::fetch_pulse_with(std::move(snapshot), now, relay::query_fn(context->rest_client), request);
  auto section =
      co_await runtime::with_timeout(context->limits.workspace_pulse, std::move(gathering));
  if (!section) {
    LOG_DEBUG(kPoolLogTarget, "workspace pulse timed out; omitted",
              {"channel", batch.channel.to_string()});
    co_return std::nullopt;
  }
  co_return std::move(*section);
}

}  // namespace tavrel::pool
