/*
 * Gives the "[Workroom Repositories]" section of the batch's channel, bounded by the context's
 * time limit, or nothing.
 */
#include "pool/context/workroom_repositories.hpp"

#include <utility>

#include "base/log.hpp"
#include "relay/query_fn.hpp"
#include "runtime/time.hpp"
#include "workroom_repos.hpp"

namespace tavrel::pool {

runtime::awaitable<std::optional<std::string>> fetch_workroom_repositories(
    queue::FlushBatch batch, std::optional<queue::PromptChannelInfo> channel_info,
    SharedPromptContext context) {
  // Only a resolved type other than "stream" skips the search; a channel whose type is unknown is
  // still searched.
  if (channel_info && channel_info->channel_type != "stream") co_return std::nullopt;
  auto fetch = workroom_repos::fetch_section_with(batch.channel, relay::query_fn(context->rest_client));
  auto section =
      co_await runtime::with_timeout(context->limits.workroom_repositories, std::move(fetch));
  // The outer optional is empty on a timeout; the inner one is empty when the fetch gave no
  // section.
  if (!section) {
    LOG_DEBUG(kPoolLogTarget, "workroom repositories timed out; omitted",
              {"channel", batch.channel.to_string()});
    co_return std::nullopt;
  }
  if (!*section) co_return std::nullopt;
  co_return std::move(**section);
}

}  // namespace tavrel::pool
