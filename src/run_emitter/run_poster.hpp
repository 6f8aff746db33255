// How a run speaks in the chat: its acknowledgement and milestone posts go out as trusted
// replies in the triggering batch's place, through the turn runner's trusted-reply publishing,
// each carrying the run's tags. A post that fails is a debug line ("run post not stored: {}",
// target `run_progress`) and is not retried; nothing is reported back.
#pragma once

#include <string>
#include <vector>

#include "nostr/event.hpp"
#include "pool/context/prompt_context.hpp"
#include "queue/batch.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::run_emitter {

class RunPoster {
 public:
  virtual ~RunPoster() = default;
  // Completes when the post has been handled.
  virtual runtime::awaitable<void> post(std::string text, std::vector<nostr::Tag> tags) = 0;
};

class ReplyPoster final : public RunPoster {
 public:
  ReplyPoster(queue::FlushBatch batch, pool::SharedPromptContext context)
      : batch_(std::move(batch)), context_(std::move(context)) {}
  runtime::awaitable<void> post(std::string text, std::vector<nostr::Tag> tags) override;

 private:
  queue::FlushBatch batch_;
  pool::SharedPromptContext context_;
};

}  // namespace tavrel::run_emitter
