// The post that closes a completed prompt turn: the agent's reply worded from what the agent
// client gathered (the reply text, the recent tool titles, the stop reason), kept within 65,536
// bytes, with the step-limit line or a stop notice where the turn did not finish, and published
// as a trusted reply to the batch together with the steer events the agent accepted meanwhile.
// With run progress attached, the wording also sets the run's outcome and its final tags.
//
// A turn that ended normally with no text at all and no tool call is a deliberate silence (the
// agent was told to return no text when a message needs no answer): it publishes nothing and is
// not an error; its run is recorded as completed.
//
// Runs inside the turn task; the only waits are those of trusted reply publishing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/client.hpp"
#include "acp/error.hpp"
#include "acp/prompt.hpp"
#include "base/expected.hpp"
#include "nostr/event.hpp"
#include "pool/agents/records.hpp"
#include "pool/agents/steer_merge.hpp"
#include "pool/posts/trusted_reply.hpp"
#include "queue/batch.hpp"
#include "run_emitter/run_progress_handle.hpp"
#include "stop_notice/stop_notice.hpp"

namespace tavrel::pool {

inline constexpr std::size_t kPostLimitBytes = 65536;
inline constexpr std::string_view kNoticeSeparator = "\n\n";
inline constexpr std::string_view kFenceCloser = "\n```";
inline constexpr std::string_view kTruncationMarker = " [...]";
// Room kept for the marker and a fence closer when a reply is cut.
inline constexpr std::size_t kTruncationReserve = 10;

inline constexpr std::string_view kNoFinalMessageText =
    "selected harness completed without a final assistant message";
inline constexpr std::string_view kMissingBatchText =
    "selected harness reply is missing its triggering batch";

// What the agent client gathered during the turn, read before the reply is taken.
struct TurnReply {
  std::optional<std::string> message;     // the assembled reply
  bool has_final_text = false;            // text came after the last tool call
  std::vector<std::string> step_labels;   // the recent tool titles, oldest first
  std::optional<std::string> last_tool;   // for the log only
};

// The stop kind a stop reason is told as.
stop_notice::StopKind stop_kind_of(acp::StopReason reason);

// Whether the text ends inside a code fence: an odd number of its lines begin, after leading
// white space, with three backticks.
bool ends_inside_code_fence(std::string_view text);

// The message followed by the step-limit line, the message cut (at a character boundary, marked
// " [...]" and its open code fence closed) so that the whole stays within 65,536 bytes.
std::string with_step_limit_line(const std::string& message, const std::string& line);

// Words the post from the gathered reply; `run` is the turn's run when one is attached. None
// for a deliberate silence; the protocol error "selected harness completed without a final
// assistant message" when a reply was expected and is missing. The run's outcome is set only
// for a worded post (and for a silence, as completed).
expected<std::optional<TurnPost>, acp::AcpError> word_turn_post(
    const TurnReply& reply, acp::StopReason stop_reason,
    const run_emitter::RunProgressHandle* run);

// Gathers the reply from the client (taking its turn message) and words the post; the error of
// `take_turn_message` is returned unchanged.
expected<std::optional<TurnPost>, acp::AcpError> completed_turn_post(acp::AcpClient& client,
                                                                     acp::StopReason stop_reason);

// Publishes the turn's post: none for a heartbeat turn (its reply is discarded) and for a
// deliberate silence; otherwise the published event id, or the error of the wording, of a
// channel turn without a batch, or of publishing.
runtime::awaitable<expected<std::optional<std::string>, acp::AcpError>> publish_completed_turn(
    std::optional<queue::FlushBatch> batch, acp::AcpClient& client, ReplyPublisher publisher,
    PromptSource source, acp::StopReason stop_reason);

}  // namespace tavrel::pool
