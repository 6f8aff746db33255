/*
 * Turns what an agent client gathered during a prompt turn into the post that closes it. When run
 * progress is attached, it also sets the run's outcome and final tags. `completed_turn_post` reads
 * the client into a `TurnReply`. `word_turn_post` picks an effective stop reason and lets
 * `word_text` word the text. It then swaps a trailing notice line for a detailed one when that
 * fits, and records the outcome from `outcome_of`. `publish_completed_turn` sends the result as a
 * trusted reply to the batch.
 */
#include "pool/posts/completed_turn.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "pool/posts/post_common.hpp"

namespace tavrel::pool {

namespace {

using acp::StopReason;
using run_emitter::OutcomeReason;
using run_emitter::OutcomeStatus;
using run_emitter::FinishRequest;
using stop_notice::StopKind;

// Logged for every turn that has no final text and is not a deliberate silence, before a notice or
// the bare message is worded.
constexpr std::string_view kNarrationWarning =
    "turn ended with no text after its last tool call — not publishing narration";
constexpr std::string_view kSilenceLine = "turn ended without a reply — nothing to publish";

// The outcome a worded post records for its run (a post's outcome carries no detail).
FinishRequest outcome_of(StopReason reason, bool line_matched,
                         const run_emitter::RunProgressHandle& run) {
  auto outcome = [](OutcomeStatus status, std::optional<OutcomeReason> why, bool resumable) {
    return FinishRequest{std::nullopt, resumable, status, why};
  };
  switch (reason) {
    case StopReason::EndTurn:
      // A matched notice line means the post told the reader the turn stopped early, so the run is
      // stopped and resumable. Otherwise, unstarted plan items make an ordinary end partial rather
      // than completed.
      if (line_matched) return outcome(OutcomeStatus::kStopped, std::nullopt, true);
      return outcome(run.has_unstarted_plan_items() ? OutcomeStatus::kPartial
                                                    : OutcomeStatus::kCompleted,
                     std::nullopt, false);
    case StopReason::Cancelled:
      return outcome(OutcomeStatus::kCancelled, OutcomeReason::kCancelled, true);
    case StopReason::MaxTokens:
      return outcome(OutcomeStatus::kStopped, OutcomeReason::kTurnLimit, true);
    case StopReason::MaxTurnRequests:
      return outcome(OutcomeStatus::kStopped, OutcomeReason::kBudget, true);
    case StopReason::Refusal:
      break;
  }
  // Refusal, and any value the switch does not list, ends as a model error that cannot be resumed.
  return outcome(OutcomeStatus::kFailed, OutcomeReason::kModelError, false);
}

// The post's text before any run details; none for a deliberate silence.
expected<std::optional<std::string>, acp::AcpError> word_text(const TurnReply& reply,
                                                              StopReason reason) {
  const auto& message = reply.message;
  if (reply.has_final_text) {
    if (!message) return unexpected(acp::AcpError::protocol(std::string(kNoFinalMessageText)));
    // A reply that ran out of turn requests keeps its text and gets the step-limit line; the text
    // is cut if both would exceed the post limit.
    if (reason == StopReason::MaxTurnRequests) {
      return with_step_limit_line(*message, stop_notice::step_limit_line(reply.step_labels));
    }
    return *message;
  }
  if (!message && reason == StopReason::EndTurn && reply.step_labels.empty()) {
    // The agent chose to say nothing (it was told to return no text when a message needs no
    // answer): a completed turn with nothing to publish, not a failure to retry.
    LOG_INFO(kPromptLogTarget, kSilenceLine);
    return std::optional<std::string>();
  }
  LOG_WARN(kPromptLogTarget, kNarrationWarning,
           {"stop_reason", acp::stop_reason_name(reason)},
           {"last_tool", reply.last_tool.value_or("<none>")});
  // At a normal end, text that came before the last tool call is posted as it stands, with no
  // notice.
  if (message && reason == StopReason::EndTurn) return *message;
  std::string notice = stop_notice::stop_notice(stop_kind_of(reason), reply.step_labels);
  // Example: a 65,500-byte message, the 2-byte separator and a 60-byte notice make 65,562 bytes,
  // which is over 65,536, so the notice is posted alone.
  if (!message ||
      message->size() + kNoticeSeparator.size() + notice.size() > kPostLimitBytes) {
    return notice;
  }
  return *message + std::string(kNoticeSeparator) + notice;
}

}  // namespace

// The same mapping words the notice and rebuilds the line that `word_turn_post` later looks for. A
// normal end is told as no final reply because it reaches a notice only when final text is
// missing.
StopKind stop_kind_of(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn:
      return StopKind::kNoFinalReply;
    case StopReason::Cancelled:
      return StopKind::kStopped;
    case StopReason::MaxTokens:
      return StopKind::kOutputLimit;
    case StopReason::MaxTurnRequests:
      return StopKind::kStepLimit;
    case StopReason::Refusal:
      return StopKind::kModelDeclined;
  }
  return StopKind::kNoFinalReply;
}

bool ends_inside_code_fence(std::string_view text) {
  // Counts fence lines instead of pairing openers with closers, so "```cpp" counts the same as a
  // bare "```". Example: "```cpp\nint x;" has one fence line, an odd count, so it ends inside a
  // fence.
  std::size_t fences = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Dropping a CR lets CRLF text be read line by line like LF text. Leading whitespace is
    // trimmed, so indented fences count too.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (base::trim_unicode_whitespace_start(line).starts_with("```")) ++fences;
    // After a trailing newline, start passes the size and the loop stops without reading an empty
    // extra line.
    start = end + 1;
  }
  return fences % 2 == 1;
}

std::string with_step_limit_line(const std::string& message, const std::string& line) {
  const std::size_t room = kNoticeSeparator.size() + line.size();
  // Example: a 100-byte line needs 102 bytes of room, leaving a budget of 65,434. A message up to
  // that size, or up to 65,430 when a fence must be closed, is kept whole. A line with no room
  // left gives a budget of zero.
  const std::size_t budget = room >= kPostLimitBytes ? 0 : kPostLimitBytes - room;
  const bool fence = ends_inside_code_fence(message);
  std::string text;
  if (message.size() + (fence ? kFenceCloser.size() : 0) <= budget) {
    text = message;
    if (fence) text += kFenceCloser;
  } else {
    // The reserve of 10 is exactly the 6-byte marker plus the 4-byte fence closer, so the cut text
    // with both still fits the budget.
    const std::string_view cut = base::truncate_utf8_bytes(
        message, budget > kTruncationReserve ? budget - kTruncationReserve : 0);
    text = std::string(cut);
    text += kTruncationMarker;
    // The cut text is checked again, because the cut may fall before or after a fence line.
    if (ends_inside_code_fence(cut)) text += kFenceCloser;
  }
  text += kNoticeSeparator;
  text += line;
  return text;
}

expected<std::optional<TurnPost>, acp::AcpError> word_turn_post(
    const TurnReply& reply, StopReason stop_reason, const run_emitter::RunProgressHandle* run) {
  StopReason effective = stop_reason;
  // A step-limit stop whose plan has nothing left to do and at least one item done is worded as a
  // normal end. Example: with plan_to_do 0 and plan_done 2, the reply is posted plainly without
  // the step-limit line, and the outcome follows the normal-end rule.
  if (reply.has_final_text && stop_reason == StopReason::MaxTurnRequests && run != nullptr) {
    const run_emitter::RunRecordView record = run->record();
    if (record.plan_to_do == 0 && record.plan_done >= 1) effective = StopReason::EndTurn;
  }
  auto worded = word_text(reply, effective);
  if (!worded) return unexpected(std::move(worded.error()));
  // A silence still closes its run, as completed and not resumable.
  if (!*worded) {
    if (run != nullptr) {
      run->set_outcome(FinishRequest{std::nullopt, false, OutcomeStatus::kCompleted, std::nullopt});
    }
    return std::optional<TurnPost>();
  }
  TurnPost post{std::move(**worded), {}};
  // Without a run there are no tags and no outcome; the worded text is returned as it is.
  if (run == nullptr) return std::optional<TurnPost>(std::move(post));

  const StopKind kind = stop_kind_of(effective);
  const bool step_limit_line =
      effective == StopReason::MaxTurnRequests && reply.has_final_text;
  const std::string line = step_limit_line
                               ? stop_notice::step_limit_line(reply.step_labels)
                               : stop_notice::stop_notice(kind, reply.step_labels);
  bool line_matched = false;
  // The line is looked for only where the wording could have appended it: with no final text, or
  // with a step-limit line. A final reply that happens to end in the same words is left alone.
  if ((!reply.has_final_text || step_limit_line) && post.text.ends_with(line)) {
    line_matched = true;
    const run_emitter::RunRecordView record = run->record();
    // A finished plan gets the detailed step-limit line. In every other case the detailed stop
    // notice of the kind is used, even for a step-limit reply with work left.
    const std::string replacement =
        step_limit_line && record.plan_to_do == 0
            ? stop_notice::step_limit_line_with_details(record.notice_details)
            : stop_notice::stop_notice_with_details(kind, record.notice_details);
    // Only the trailing line is replaced, keeping the reply before it. The swap is kept only when
    // the run has details and the result still fits in 65,536 bytes, but the line counts as
    // matched either way.
    std::string replaced = post.text.substr(0, post.text.size() - line.size()) + replacement;
    if (!record.notice_details.empty() && replaced.size() <= kPostLimitBytes) {
      post.text = std::move(replaced);
    }
  }
  const FinishRequest outcome = outcome_of(effective, line_matched, *run);
  run->set_outcome(outcome);
  // The tags come from the same outcome that was just set on the run.
  post.tags = run->final_tags(outcome);
  return std::optional<TurnPost>(std::move(post));
}

expected<std::optional<TurnPost>, acp::AcpError> completed_turn_post(acp::AcpClient& client,
                                                                     StopReason stop_reason) {
  TurnReply reply;
  // The labels and the last tool are read before `take_turn_message`, so they describe the turn
  // whose message is taken.
  reply.step_labels = client.recent_tools();
  reply.last_tool = client.last_tool_title;
  // An overflowed text buffer counts as no final text even when it holds words, so such a turn is
  // worded by the no-final-text rules.
  reply.has_final_text =
      !client.turn_text.overflowed &&
      !base::trim_unicode_whitespace(client.turn_text.current_text).empty();
  auto message = client.take_turn_message();
  if (!message) return unexpected(std::move(message.error()));
  reply.message = std::move(*message);
  const run_emitter::RunProgressHandle* run =
      client.run_progress ? &*client.run_progress : nullptr;
  return word_turn_post(reply, stop_reason, run);
}

runtime::awaitable<expected<std::optional<std::string>, acp::AcpError>> publish_completed_turn(
    std::optional<queue::FlushBatch> batch, acp::AcpClient& client, ReplyPublisher publisher,
    PromptSource source, StopReason stop_reason) {
  using Result = expected<std::optional<std::string>, acp::AcpError>;
  // A turn without a channel still takes and discards its message; only an error from taking it is
  // returned.
  if (!source.channel_id()) {
    auto discarded = client.take_turn_message();
    if (!discarded) co_return unexpected(std::move(discarded.error()));
    co_return Result(std::nullopt);
  }
  auto post = completed_turn_post(client, stop_reason);
  if (!post) co_return unexpected(std::move(post.error()));
  if (!*post) co_return Result(std::nullopt);
  // A silence returns before this check, so a missing batch is an error only when there is text to
  // post.
  if (!batch) co_return unexpected(acp::AcpError::protocol(std::string(kMissingBatchText)));
  queue::FlushBatch copy = *batch;
  // Steer events are merged into a copy, leaving `batch` itself unchanged.
  merge_accepted_steer_events(copy.events, client.withheld_events);
  auto publish = publish_trusted_reply_tagged(std::move(publisher), std::move(copy),
                                              std::move((*post)->text), std::move((*post)->tags));
  auto published = co_await std::move(publish);
  if (!published) co_return unexpected(std::move(published.error()));
  // Only a published post is noted as the run's final post; a failed publish returns its error
  // without noting anything.
  if (client.run_progress) client.run_progress->note_final_post(*published);
  co_return Result(std::move(*published));
}

}  // namespace tavrel::pool
