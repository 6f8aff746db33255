/*
 * Admits the owner's control frames and acts on them. Checks run in this order: signature
 * verification, sender against the owner's key text, creation time within 300 s of now either way,
 * decryption, then the replay memory. Only then is the payload's "type" read to reach the cancel
 * or model-switch handler. Each handler reports a "control_result" for the channel when an
 * observer is present. Rejections of frames as such are logged through the collapser, keyed by the
 * constant texts below, so a flood of one kind folds into counts.
 */
#include "harness/observer_mirror/control_frames.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "base/json.hpp"
#include "base/json_member.hpp"
#include "base/log.hpp"
#include "core/observer.hpp"
#include "core/verification.hpp"

namespace tavrel {
namespace {

// Log target shared by every line in this file.
constexpr std::string_view kLogTarget = "tavrel_acp";

// The rejections anyone can cause once per frame; each text is its line's kind.
constexpr std::string_view kFrameUnverified =
    "observer control frame failed signature verification";
constexpr std::string_view kFrameNotOwner = "observer control frame from non-owner — dropping";
constexpr std::string_view kFrameStale =
    "observer control frame outside freshness window — dropping";
// The collapser key is this unformatted text, so decryption failures with different error details
// still fold into one kind.
constexpr std::string_view kFrameUndecryptable = "failed to decrypt observer control frame: {}";
constexpr std::string_view kFramesTooMany = "too many recent observer control frames — dropping";
constexpr std::string_view kFrameNoOwner =
    "observer control frame received but no owner resolved — dropping";

// Empty both when `channelId` is missing or not text and when its text does not parse as a UUID.
std::optional<base::Uuid> channel_of(const nlohmann::json& payload) {
  const std::string* text = base::json_text_member(payload, "channelId");
  return text ? base::Uuid::parse(*text) : std::nullopt;
}

// Without an observer the outcome goes unreported. The record's context carries only the channel.
void emit_result(const std::optional<observer::ObserverHandle>& observer, const base::Uuid& channel,
                 nlohmann::json payload) {
  if (!observer) return;
  observer->emit("control_result", std::nullopt,
                 observer::context_for(channel, std::nullopt, std::nullopt), std::move(payload));
}

}  // namespace

HandledControlFrames::Outcome HandledControlFrames::remember(const nostr::EventId& id,
                                                             std::int64_t created_at,
                                                             std::int64_t now) {
  // A frame created before the window is refused by the freshness test: its id may go.
  const std::int64_t oldest_live = now - kControlFreshnessWindow.count();
  // Example: with now at 10,000 the cutoff is 9,700, so an id created at 9,699 is dropped and one
  // at 9,700 is kept. Ids created up to 300 s in the future stay as well.
  std::erase_if(ids_, [&](const auto& entry) { return entry.second < oldest_live; });
  if (ids_.contains(id)) return Outcome::Repeat;
  // Capacity is tested only after pruning. When it is full, the new frame is refused rather than
  // evicting a live id, so replays of remembered frames are still caught.
  if (ids_.size() >= capacity_) return Outcome::Full;
  ids_.emplace(id, created_at);
  return Outcome::New;
}

void handle_relay_observer_control_event(const nostr::Keys& agent_keys, const nostr::Event& event,
                                         ControlTargets& targets,
                                         const std::optional<observer::ObserverHandle>& observer,
                                         std::string_view owner_key_text,
                                         HandledControlFrames& handled, std::int64_t now,
                                         log::RepeatedLines* repeats) {
  // Verification comes first, so an unsigned or forged frame costs no owner lookup, time math or
  // decryption.
  if (auto verified = core::verification::verify_event(event); !verified) {
    LOG_WARN_COLLAPSED(repeats, kLogTarget, kFrameUnverified, kFrameUnverified,
                       {"error", verified.error().to_string()});
    return;
  }
  const std::string sender = event.pubkey.to_hex();
  // An exact text comparison of the hex key, so the owner key text must match `to_hex` character
  // for character.
  if (sender != owner_key_text) {
    LOG_WARN_COLLAPSED(repeats, kLogTarget, kFrameNotOwner, kFrameNotOwner, {"sender", sender},
                       {"expected", owner_key_text});
    return;
  }
  const auto created_at = static_cast<std::int64_t>(event.created_at);
  // `created_at` is unsigned; values above INT64_MAX would turn negative in the cast, so they are
  // rejected before `llabs` is reached. Example: with now at 1,000,000, a frame from 999,650 (350
  // s away) is stale and one from 999,750 (250 s) passes.
  if (event.created_at > static_cast<std::uint64_t>(INT64_MAX) ||
      std::llabs(created_at - now) > kControlFreshnessWindow.count()) {
    LOG_WARN_COLLAPSED(repeats, kLogTarget, kFrameStale, kFrameStale,
                       {"event_ts", event.created_at}, {"now", now});
    return;
  }
  // Decryption is attempted only for fresh frames from the owner.
  auto payload = core::observer::decrypt_observer_payload(agent_keys, event);
  if (!payload) {
    LOG_WARN_COLLAPSED(repeats, kLogTarget, kFrameUndecryptable,
                       fmt::format(kFrameUndecryptable, payload.error().to_string()));
    return;
  }
  // The id is recorded only after decryption succeeds, so frames that cannot be read take no slot
  // in the replay memory. A repeat is logged at debug without collapsing.
  switch (handled.remember(event.id, created_at, now)) {
    case HandledControlFrames::Outcome::New:
      break;
    case HandledControlFrames::Outcome::Repeat:
      LOG_DEBUG(kLogTarget, "observer control frame already handled — dropping");
      return;
    case HandledControlFrames::Outcome::Full:
      LOG_WARN_COLLAPSED(repeats, kLogTarget, kFramesTooMany, kFramesTooMany);
      return;
  }
  // A missing or non-text `type` falls to the unknown branch, logged at debug with the compact
  // payload.
  const std::string* type = base::json_text_member(*payload, "type");
  if (type && *type == "cancel_turn") {
    handle_cancel_turn_control(*payload, targets, observer);
  } else if (type && *type == "switch_model") {
    handle_switch_model_control(*payload, targets, observer);
  } else {
    LOG_DEBUG(kLogTarget, "ignoring unknown observer control frame",
              {"payload", base::dump_compact(*payload)});
  }
}

bool on_observer_control_value(const nostr::Keys& agent_keys, std::optional<nostr::Event> frame,
                               ControlTargets& targets,
                               const std::optional<observer::ObserverHandle>& observer,
                               const std::optional<std::string>& owner_key_text,
                               HandledControlFrames& handled, std::int64_t now,
                               log::RepeatedLines* repeats) {
  // An empty value means the channel closed; false tells the caller to drop this source from its
  // wait.
  if (!frame) {
    LOG_WARN(kLogTarget, "relay observer control channel closed");
    return false;
  }
  // With no owner resolved, the frame is dropped but the source stays, since an owner may be
  // resolved later.
  if (!owner_key_text) {
    LOG_WARN_COLLAPSED(repeats, kLogTarget, kFrameNoOwner, kFrameNoOwner);
    return true;
  }
  handle_relay_observer_control_event(agent_keys, *frame, targets, observer, *owner_key_text,
                                      handled, now, repeats);
  return true;
}

void handle_cancel_turn_control(const nlohmann::json& payload, ControlTargets& targets,
                                const std::optional<observer::ObserverHandle>& observer) {
  const auto channel = channel_of(payload);
  if (!channel) {
    LOG_WARN(kLogTarget, "observer cancel_turn control frame missing valid channelId");
    return;
  }
  // "sent" when the running turn took the cancel, otherwise "no_active_turn", which also covers a
  // turn that is already ending or already took an order.
  const bool sent = targets.signal_in_flight_task(*channel, pool::ControlSignal{pool::ControlSignal::Cancel{}});
  emit_result(observer, *channel,
              {{"status", sent ? "sent" : "no_active_turn"}, {"type", "cancel_turn"}});
}

void handle_switch_model_control(const nlohmann::json& payload, ControlTargets& targets,
                                 const std::optional<observer::ObserverHandle>& observer) {
  const auto channel = channel_of(payload);
  if (!channel) {
    LOG_WARN(kLogTarget, "observer switch_model control frame missing valid channelId");
    return;
  }
  const std::string* model_id = base::json_text_member(payload, "modelId");
  if (!model_id) {
    LOG_WARN(kLogTarget, "observer switch_model control frame missing modelId");
    return;
  }
  std::string_view status;
  // A running turn gets the switch as a control signal, and a refusal there means the turn is
  // ending. Otherwise the channel's idle agent is switched directly, and the pool's result maps to
  // a status.
  if (targets.has_running_turn(*channel)) {
    const bool sent = targets.signal_in_flight_task(
        *channel, pool::ControlSignal{pool::ControlSignal::SwitchModel{*model_id}});
    status = sent ? "sent" : "turn_ending";
  } else {
    switch (targets.switch_idle_agent_model(*channel, *model_id)) {
      case pool::ModelSwitchResult::kSwitched: status = "switched"; break;
      case pool::ModelSwitchResult::kNotOffered: status = "unsupported_model"; break;
      case pool::ModelSwitchResult::kNoIdleAgent: status = "no_active_turn"; break;
    }
  }
  emit_result(observer, *channel,
              {{"modelId", *model_id}, {"status", status}, {"type", "switch_model"}});
}

}  // namespace tavrel
