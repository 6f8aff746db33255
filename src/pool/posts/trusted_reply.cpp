/*
 * Turns a flushed batch into a signed channel reply and publishes it. trusted_reply_place picks a
 * thread or a quote from the trigger's tags, TrustedReplyPlace::build makes the template, and
 * publish_trusted_reply_tagged adds tags, signs, and hands the event to submit_trusted_event. When
 * the submission is not confirmed, it falls back to trusted_event_is_published, which queries the
 * relay by id and kind and scans the answer with event_query_contains_id. The failure texts built
 * here are exactly the ones reply_submission_failed matches, so changing a text or its prefix
 * changes which errors count as relay failures.
 */
#include "pool/posts/trusted_reply.hpp"

#include "base/ascii.hpp"
#include "core/agent_audience.hpp"
#include "nostr/filter.hpp"
#include "queue/prompt_records.hpp"
#include "sdk/builders.hpp"
#include "steer_scope.hpp"

namespace tavrel::pool {

expected<nostr::EventTemplate, sdk::SdkError> TrustedReplyPlace::build(
    const base::Uuid& channel, std::string_view content) const {
  std::optional<sdk::builders::ThreadRef> thread_ref;
  // The pair is (root, parent), handed to the builder unchanged as its thread reference.
  if (thread) thread_ref = sdk::builders::ThreadRef{thread->first, thread->second};
  auto event = sdk::builders::build_message(channel, content, thread_ref, {}, false, {});
  if (!event) return unexpected(std::move(event.error()));
  // The quote tag is appended after everything the builder produced, so it follows the channel and
  // thread tags.
  if (quote) event->tags.push_back(nostr::Tag{"q", quote->to_hex()});
  return event;
}

expected<TrustedReplyPlace, std::string> trusted_reply_place(const queue::FlushBatch& batch,
                                                             bool is_dm) {
  // An empty batch has no trigger, so the caller gets kNoTriggerText and nothing is built.
  if (batch.events.empty()) return unexpected(std::string(kNoTriggerText));
  const nostr::Event& trigger = batch.events.back().event;
  const queue::ThreadTags position = queue::parse_thread_tags(trigger);
  TrustedReplyPlace place;
  // Example: a trigger with root R in a channel gets thread (R, R); the same trigger in a direct
  // message gets (R, trigger id).
  if (position.root) {
    auto root = nostr::EventId::from_hex(*position.root);
    // A root tag that is not a valid event id rejects the reply outright instead of falling back
    // to a top-level post.
    if (!root) return unexpected(std::string(kInvalidRootText));
    // Outside direct messages a reply joins the thread at its root; the trigger's own "reply"
    // marker never becomes the parent.
    place.thread = std::pair(*root, is_dm ? trigger.id : *root);
  } else if (!is_dm) {
    place.quote = trigger.id;
  }
  // A top-level trigger in a direct message leaves both fields empty, so the reply stands alone.
  return place;
}

// Accepts only the two answer shapes; anything else, including an "events" member that is missing
// or not an array, yields false.
bool event_query_contains_id(const nlohmann::json& answer, std::string_view id) {
  const nlohmann::json* events = nullptr;
  if (answer.is_array()) {
    events = &answer;
  } else if (answer.is_object()) {
    auto member = answer.find("events");
    if (member != answer.end() && member->is_array()) events = &*member;
  }
  if (events == nullptr) return false;
  for (const nlohmann::json& event : *events) {
    // Entries that are not objects, or that lack a string id, are skipped rather than ending the
    // scan.
    if (!event.is_object()) continue;
    auto event_id = event.find("id");
    if (event_id != event.end() && event_id->is_string() &&
        base::equal_ignoring_ascii_case(event_id->get_ref<const std::string&>(), id)) {
      return true;
    }
  }
  return false;
}

bool reply_submission_failed(const acp::AcpError& error) {
  const auto* protocol = error.get_if<acp::AcpError::Protocol>();
  return protocol != nullptr && (protocol->message.starts_with(kPublishFailedPrefix) ||
                                 protocol->message == kUnconfirmedTimeoutText);
}

runtime::awaitable<bool> trusted_event_is_published(relay::RestClient rest, nostr::Event event,
                                                    runtime::Clock::duration limit) {
  nostr::Filter filter;
  // A limit of 1 is enough because an id names at most one event; the kind narrows the query
  // further.
  filter.with_ids({event.id}).with_kinds({event.kind}).with_limit(1);
  std::vector<nostr::Filter> filters{std::move(filter)};
  auto search = query_within(std::move(rest), std::move(filters), limit);
  const TimedAnswer answer = co_await std::move(search);
  // An empty outer value means the query timed out, and an inner error means the relay refused it;
  // both count as not published.
  if (!answer || !*answer) co_return false;
  co_return event_query_contains_id(**answer, event.id.to_hex());
}

runtime::awaitable<expected<void, std::string>> submit_trusted_event(relay::RestClient rest,
                                                                     nostr::Event event,
                                                                     PostLimits limits) {
  auto submit = submit_within(rest, event, limits.reply_submit);
  const TimedAnswer submitted = co_await std::move(submit);
  if (submitted && *submitted) co_return expected<void, std::string>{};
  // This is reached on a relay error or a time-out. The event may still have been stored, so the
  // relay is asked for it under reply_confirm.
  auto confirm = trusted_event_is_published(std::move(rest), std::move(event),
                                            limits.reply_confirm);
  if (co_await std::move(confirm)) co_return expected<void, std::string>{};
  // Neither step confirmed the reply: a time-out gives the unconfirmed text, and a relay error
  // gives the prefix plus the error's text.
  if (!submitted) co_return unexpected(std::string(kUnconfirmedTimeoutText));
  co_return unexpected(std::string(kPublishFailedPrefix) + submitted->error().to_string());
}

ReplyPublisher reply_publisher(const PromptContext& context) {
  // The limits are value-initialised, so the defaults of PostLimits apply.
  return ReplyPublisher{context.rest_client, context.channel_info, context.agent_audience, {}};
}

runtime::awaitable<expected<std::string, acp::AcpError>> publish_trusted_reply_tagged(
    ReplyPublisher publisher, queue::FlushBatch batch, std::string content,
    std::vector<nostr::Tag> extra_tags) {
  bool is_dm = false;
  // Without a resolver, no conversation is treated as a direct message.
  if (publisher.channel_info) {
    auto ask = is_dm_conversation(*publisher.channel_info, batch.channel);
    is_dm = co_await std::move(ask);
  }
  auto place = trusted_reply_place(batch, is_dm);
  if (!place) co_return unexpected(acp::AcpError::protocol(std::move(place.error())));
  auto event_template = place->build(batch.channel, content);
  if (!event_template) {
    co_return unexpected(
        acp::AcpError::protocol("trusted reply build failed: " + event_template.error().to_string()));
  }
  // Extra tags follow the place tags, and the audience tag comes after them.
  for (nostr::Tag& tag : extra_tags) event_template->tags.push_back(std::move(tag));
  if (publisher.agent_audience) {
    event_template->tags.push_back(core::agent_audience::agent_audience_tag());
  }
  // The reply is signed with the keys held by the publisher's client.
  auto event = nostr::sign_event(std::move(*event_template), publisher.rest.keys());
  if (!event) {
    co_return unexpected(
        acp::AcpError::protocol("trusted reply signing failed: " + event.error().message));
  }
  // The id is taken before the event moves into the submission.
  const std::string id = event->id.to_hex();
  auto publish = submit_trusted_event(publisher.rest, std::move(*event), publisher.limits);
  auto published = co_await std::move(publish);
  if (!published) co_return unexpected(acp::AcpError::protocol(std::move(published.error())));
  // This is reached only after a confirmed publication, so failed replies never enter steering
  // scope.
  steer_scope::note_post(batch.channel, id);
  co_return id;
}

}  // namespace tavrel::pool
