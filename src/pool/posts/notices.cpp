/*
 * Posts the notices of turns that cannot deliver a normal answer. `stop_notice_post` words a stop
 * notice and, when a run is attached, records `stop_outcome` for the stop kind and returns the
 * run's final tags. `publish_stop_notice` discards the partial reply and publishes that notice as
 * a trusted reply with accepted steer events merged in. When that fails, it falls back to
 * `post_failure_notice`, which builds, tags, signs and submits a reply by itself under the
 * failure-notice time limit. Each failed step logs a warning or error and returns early.
 */
#include "pool/posts/notices.hpp"

#include "base/log.hpp"
#include "pool/context/channel_info.hpp"
#include "pool/posts/completed_turn.hpp"
#include "run_emitter/ended_runs.hpp"

namespace tavrel::pool {

using run_emitter::OutcomeReason;
using run_emitter::OutcomeStatus;
using stop_notice::StopKind;

runtime::awaitable<void> post_failure_notice(relay::RestClient rest, queue::FlushBatch batch,
                                             std::string text, PostLimits limits) {
  const log::Field channel_field("channel", batch.channel.to_string());
  const ChannelInfoResolver resolver(rest.clone(), ChannelInfoSeed{}, limits.channel_info);
  // `trusted_reply_place` must know whether the channel is a direct message, so the type is looked
  // up through a fresh resolver with an empty seed.
  auto ask = is_dm_conversation(resolver, batch.channel);
  const bool is_dm = co_await std::move(ask);
  auto place = trusted_reply_place(batch, is_dm);
  if (!place) {
    LOG_WARN(kPoolLogTarget, "failure notice: " + place.error(), channel_field);
    co_return;
  }
  auto notice = place->build(batch.channel, text);
  if (!notice) {
    LOG_WARN(kPoolLogTarget, "failure notice: build failed: " + notice.error().to_string(),
             channel_field);
    co_return;
  }
  // Run tags are appended after the placed notice is built, so they follow the tags the placement
  // set.
  for (nostr::Tag& tag : run_emitter::failure_notice_run_tags(batch)) {
    notice->tags.push_back(std::move(tag));
  }
  auto event = nostr::sign_event(std::move(*notice), rest.keys());
  if (!event) {
    LOG_WARN(kPoolLogTarget, "failure notice: sign failed: " + event.error().message,
             channel_field);
    co_return;
  }
  auto submit = submit_within(std::move(rest), std::move(*event), limits.failure_notice);
  const TimedAnswer answer = co_await std::move(submit);
  // An empty answer means the time limit passed; an answer holding an error means the submission
  // itself failed.
  if (!answer) {
    LOG_WARN(kPoolLogTarget, "failure notice timed out", channel_field);
  } else if (!*answer) {
    LOG_WARN(kPoolLogTarget, "failure notice failed: " + answer->error().to_string(),
             channel_field);
  }
}

run_emitter::FinishRequest stop_outcome(StopKind kind) {
  auto outcome = [](OutcomeStatus status, std::optional<OutcomeReason> why, bool resumable) {
    return run_emitter::FinishRequest{std::nullopt, resumable, status, why};
  };
  switch (kind) {
    // Limits that can be lifted (steps, output, time) stop the run as resumable. A declined model
    // is a failure that cannot be resumed, while an error after retrying is a failure that can.
    case StopKind::kStepLimit:
      return outcome(OutcomeStatus::kStopped, OutcomeReason::kBudget, true);
    case StopKind::kOutputLimit:
      return outcome(OutcomeStatus::kStopped, OutcomeReason::kTurnLimit, true);
    case StopKind::kTimeLimit:
      return outcome(OutcomeStatus::kStopped, OutcomeReason::kTimeout, true);
    case StopKind::kModelDeclined:
      return outcome(OutcomeStatus::kFailed, OutcomeReason::kModelError, false);
    case StopKind::kStopped:
      return outcome(OutcomeStatus::kCancelled, OutcomeReason::kCancelled, true);
    case StopKind::kErrorAfterRetrying:
      return outcome(OutcomeStatus::kFailed, OutcomeReason::kCrash, true);
    case StopKind::kNoFinalReply:
      // No final reply gives no reason, only a resumable stop.
      return outcome(OutcomeStatus::kStopped, std::nullopt, true);
  }
  return outcome(OutcomeStatus::kStopped, std::nullopt, true);
}

TurnPost stop_notice_post(const run_emitter::RunProgressHandle* run, StopKind kind,
                          const std::vector<std::string>& step_labels) {
  if (run == nullptr) return {stop_notice::stop_notice(kind, step_labels), {}};
  const run_emitter::RunRecordView record = run->record();
  // When the run has details, they replace the step labels entirely; the labels are used only for
  // the plain notice.
  std::string text = record.notice_details.empty()
                         ? stop_notice::stop_notice(kind, step_labels)
                         : stop_notice::stop_notice_with_details(kind, record.notice_details);
  const run_emitter::FinishRequest outcome = stop_outcome(kind);
  run->set_outcome(outcome);
  return {std::move(text), run->final_tags(outcome)};
}

runtime::awaitable<void> publish_stop_notice(acp::AcpClient& client, ReplyPublisher publisher,
                                             std::optional<queue::FlushBatch> batch,
                                             PromptSource source, StopKind kind) {
  // Labels are read before the message is taken. The message is taken even for a heartbeat turn or
  // a missing batch, which then post nothing.
  const std::vector<std::string> step_labels = client.recent_tools();
  (void)client.take_turn_message();  // the partial reply of an abandoned turn is not posted
  if (!batch || !source.channel_id()) co_return;
  const run_emitter::RunProgressHandle* run =
      client.run_progress ? &*client.run_progress : nullptr;
  TurnPost notice = stop_notice_post(run, kind, step_labels);
  queue::FlushBatch copy = std::move(*batch);
  // The fallback below receives this same batch, with the merged steer events.
  merge_accepted_steer_events(copy.events, client.withheld_events);
  auto publish = publish_trusted_reply_tagged(publisher, copy, std::move(notice.text),
                                              std::move(notice.tags));
  auto published = co_await std::move(publish);
  if (published) {
    if (run != nullptr) run->note_final_post(*published);
    client.observe("trusted_reply_published", nlohmann::json{{"eventId", *published}});
    co_return;
  }
  LOG_ERROR(kPromptLogTarget,
            "stop notice publish failed (" + published.error().to_string() +
                ") — trying once more as a failure notice",
            {"channel", copy.channel.to_string()});
  // The fallback posts the plain notice without step labels and uses the publisher's own limits;
  // its failures are logged inside it.
  auto fallback = post_failure_notice(std::move(publisher.rest), std::move(copy),
                                      stop_notice::stop_notice(kind, {}), publisher.limits);
  co_await std::move(fallback);
}

}  // namespace tavrel::pool
