// Trusted replies: channel messages (kind 9) that the harness signs with the agent's keys and
// posts through the relay's HTTP interface in the conversation of a batch's last event (the
// trigger; interrupted events never count).
//
// Placement: a trigger inside a thread is answered in that thread (outside direct messages at
// the thread root, in a direct message under the trigger itself); a top-level trigger gets a
// top-level reply that quotes it ("q" tag) outside direct messages and stands alone in one.
// Tags, in order: "h" channel, thread "e" tags, "q", the caller's extra tags, and
// ["audience", "agent"] when replies go to agents only.
//
// Publishing submits the event once under its limit (5 seconds); when the relay answered with
// an error or did not answer in time, it asks for the event by id (2 seconds) and counts the
// reply as published when the relay has it. A published reply is recorded as a post of the
// running turn for steering scope. Failures are returned, never logged here.
//
// Everything runs inside the calling task; nothing is spawned.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/error.hpp"
#include "base/expected.hpp"
#include "base/uuid.hpp"
#include "nostr/event.hpp"
#include "pool/context/channel_info.hpp"
#include "pool/context/prompt_context.hpp"
#include "pool/posts/post_common.hpp"
#include "queue/batch.hpp"
#include "relay/rest_client.hpp"
#include "sdk/error.hpp"

namespace tavrel::pool {

inline constexpr std::string_view kNoTriggerText =
    "trusted reply publish requires a triggering event";
inline constexpr std::string_view kInvalidRootText = "triggering thread root is invalid";
inline constexpr std::string_view kUnconfirmedTimeoutText =
    "trusted reply publish timed out and could not be confirmed";
// The start of the failure text of a submission the relay refused or never received.
inline constexpr std::string_view kPublishFailedPrefix = "trusted reply publish failed: ";

// Whether `error` says the reply could not be handed to the relay (the relay, not the agent,
// failed): one of the two failure texts of the submission above, as a protocol error.
bool reply_submission_failed(const acp::AcpError& error);

// Where a reply goes: at most one of the two is present.
struct TrustedReplyPlace {
  std::optional<std::pair<nostr::EventId, nostr::EventId>> thread;  // (root, parent)
  std::optional<nostr::EventId> quote;                              // the top-level trigger

  // The unsigned reply at this place: the channel message with the place's thread, then the
  // quote tag. The builder's error (content over 65,536 bytes, for one) is returned.
  expected<nostr::EventTemplate, sdk::SdkError> build(const base::Uuid& channel,
                                                     std::string_view content) const;

  friend bool operator==(const TrustedReplyPlace&, const TrustedReplyPlace&) = default;
};

// The place of a reply to the batch's trigger; an error text for a batch without events or a
// trigger whose thread root is no event id.
expected<TrustedReplyPlace, std::string> trusted_reply_place(const queue::FlushBatch& batch,
                                                             bool is_dm);

// What publishing needs from the shared per-turn context.
struct ReplyPublisher {
  relay::RestClient rest;                          // holds the agent's keys
  std::optional<ChannelInfoResolver> channel_info;  // absent: no channel counts as a DM
  bool agent_audience = false;                     // replies carry ["audience", "agent"]
  PostLimits limits;
};

// The publisher of the shared per-turn context, with the standard limits.
ReplyPublisher reply_publisher(const PromptContext& context);

// Places, builds, tags, signs and publishes the reply; the published event's id in lower-case
// hex, or the protocol error with one of the "trusted reply ..." texts.
runtime::awaitable<expected<std::string, acp::AcpError>> publish_trusted_reply_tagged(
    ReplyPublisher publisher, queue::FlushBatch batch, std::string content,
    std::vector<nostr::Tag> extra_tags);

// The submission with its confirmation: success, or the failure text.
runtime::awaitable<expected<void, std::string>> submit_trusted_event(relay::RestClient rest,
                                                                     nostr::Event event,
                                                                     PostLimits limits);

// Whether the relay has the event (asked by id and kind within the limit); false on any relay
// error, time-out or answer of another shape.
runtime::awaitable<bool> trusted_event_is_published(relay::RestClient rest, nostr::Event event,
                                                    runtime::Clock::duration limit);

// Whether a query answer (an array of events, or an object whose "events" member is one) holds
// an event whose "id" equals `id`, ignoring ASCII case.
bool event_query_contains_id(const nlohmann::json& answer, std::string_view id);

}  // namespace tavrel::pool
