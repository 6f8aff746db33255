// The notices a turn posts when it cannot deliver its answer: the failure notice (a fixed text
// placed like a trusted reply and submitted once within 5 seconds) and the stop notice of a turn
// abandoned mid-way (worded with the run's details when run progress is attached, published as a
// trusted reply, and tried once more as a plain failure notice when that fails).
//
// Notices are best effort: every failure is logged and swallowed; nothing here changes a turn's
// outcome. They run inside the calling task and hold no locks of their own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acp/client.hpp"
#include "nostr/event.hpp"
#include "pool/agents/records.hpp"
#include "pool/posts/post_common.hpp"
#include "pool/posts/trusted_reply.hpp"
#include "queue/batch.hpp"
#include "relay/rest_client.hpp"
#include "run_emitter/run_progress_handle.hpp"
#include "stop_notice/stop_notice.hpp"

namespace tavrel::pool {

// Places the notice as a reply to the batch's trigger (the channel's type resolved afresh; an
// unresolved channel counts as no direct message), adds the final tags of the run that ended
// for one of the batch's events (run progress's ended-runs list; none when no run did), signs
// and submits it within `limits.failure_notice`. Logs (target "tavrel_acp::pool", field
// channel) every failure; a successful post is not logged.
runtime::awaitable<void> post_failure_notice(relay::RestClient rest, queue::FlushBatch batch,
                                             std::string text, PostLimits limits = {});

// A stop notice and the run's final tags. With a run: its details when it has any ("I stopped
// before finishing: {reason}. {details} Reply to continue from here."), else the plain notice;
// the run's outcome for the kind is recorded. Without a run: the plain notice and no tags.
TurnPost stop_notice_post(const run_emitter::RunProgressHandle* run, stop_notice::StopKind kind,
                            const std::vector<std::string>& step_labels);

// The outcome a run records when a turn stops for this reason.
run_emitter::FinishRequest stop_outcome(stop_notice::StopKind kind);

// The stop notice of a turn abandoned at its time limit: takes the step labels and discards the
// partial reply; posts nothing for a heartbeat turn or without a batch. A published notice is
// the run's final post and is recorded as "trusted_reply_published"; a failed one is logged
// (error, target "pool::prompt") and posted once more as a failure notice without steps.
runtime::awaitable<void> publish_stop_notice(acp::AcpClient& client, ReplyPublisher publisher,
                                             std::optional<queue::FlushBatch> batch,
                                             PromptSource source, stop_notice::StopKind kind);

}  // namespace tavrel::pool
