/*
 * Posts a run's text as a trusted reply in the batch's place, building a fresh reply publisher
 * from the prompt context for each post; a post that is not stored is only logged at debug level.
 */
#include "run_emitter/run_poster.hpp"

#include "base/log.hpp"
#include "pool/posts/trusted_reply.hpp"

namespace tavrel::run_emitter {

runtime::awaitable<void> ReplyPoster::post(std::string text, std::vector<nostr::Tag> tags) {
  pool::ReplyPublisher publisher = pool::reply_publisher(*context_);
  auto stored = co_await pool::publish_trusted_reply_tagged(std::move(publisher), batch_,
                                                            std::move(text), std::move(tags));
  if (!stored) {
    log::emit(log::Level::kDebug, "run_progress",
              "run post not stored: " + stored.error().to_string());
  }
}

}  // namespace tavrel::run_emitter
