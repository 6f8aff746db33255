// The owner's control frames: signed relay events from the agent's owner, sealed for the agent
// with NIP-44, that ask the harness to cancel the turn running in a channel or to switch a
// channel's agent to another model. A frame is admitted in a fixed order (signature, owner,
// freshness, decryption) so that a stranger's frame is dropped before its age or content is
// looked at; each admitted frame is acted on once, and the outcome is reported as a
// "control_result" record on the observer bus, which the relay mirror brings back to the owner.
//
// Runs on the main loop's task; it reaches running turns and idle agents only through
// `ControlTargets`, which the main loop implements over its running-turn records and the pool.
// Every rejection is a log line, never an error toward the caller. Anyone can address a frame to
// the agent, so the rejections of frames as such (signature, sender, freshness, decryption,
// replay window full, no owner) go through the caller's collapser of repeated warnings when one
// is given: written once per interval and kind, then counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/log_repeats.hpp"
#include "base/uuid.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "observer.hpp"
#include "pool/agents/agent_pool.hpp"
#include "pool/agents/steer.hpp"

namespace tavrel {

// How far a control frame's creation time may lie from now, either way.
inline constexpr std::chrono::seconds kControlFreshnessWindow{300};
// How many admitted control frames are remembered at once.
inline constexpr std::size_t kHandledControlFramesCapacity = 1024;

// What control frames act on. The main loop implements it over its running-turn records
// (a turn takes one control order through its one-shot channel) and the agent pool.
class ControlTargets {
 public:
  virtual ~ControlTargets() = default;
  // Whether some running turn belongs to the channel.
  virtual bool has_running_turn(const base::Uuid& channel) const = 0;
  // Hands the order to the channel's running turn; false when there is none or it already
  // took an order or is ending.
  virtual bool signal_in_flight_task(const base::Uuid& channel, pool::ControlSignal signal) = 0;
  // `pool::AgentPool::switch_idle_agent_model`.
  virtual pool::ModelSwitchResult switch_idle_agent_model(const base::Uuid& channel,
                                                          std::string model_id) = 0;
};

// The ids of admitted control frames, kept while a resend of them could still pass the
// freshness test, so that a frame seen on the relay cannot be replayed. Bounded: when full of
// live ids, a new frame is refused rather than an id forgotten.
class HandledControlFrames {
 public:
  enum class Outcome { New, Repeat, Full };

  explicit HandledControlFrames(std::size_t capacity = kHandledControlFramesCapacity)
      : capacity_(capacity) {}

  // Records the frame as handled (New), or says it was already (Repeat) or that no room is
  // left (Full). `now` and `created_at` are seconds since the epoch.
  Outcome remember(const nostr::EventId& id, std::int64_t created_at, std::int64_t now);
  std::size_t size() const { return ids_.size(); }

 private:
  std::size_t capacity_;
  std::map<nostr::EventId, std::int64_t> ids_;  // id -> creation time
};

// Admits one control frame and acts on it. `now` is the current time in seconds since the epoch.
void handle_relay_observer_control_event(const nostr::Keys& agent_keys, const nostr::Event& event,
                                         ControlTargets& targets,
                                         const std::optional<observer::ObserverHandle>& observer,
                                         std::string_view owner_key_text,
                                         HandledControlFrames& handled, std::int64_t now,
                                         log::RepeatedLines* repeats = nullptr);

// One value of the relay's observer-control channel as the main loop's wait hands it over
// (nothing: the channel has closed). A frame is handled only when the owner is resolved.
// Returns false when the channel has closed and its source is to leave the wait.
bool on_observer_control_value(const nostr::Keys& agent_keys, std::optional<nostr::Event> frame,
                               ControlTargets& targets,
                               const std::optional<observer::ObserverHandle>& observer,
                               const std::optional<std::string>& owner_key_text,
                               HandledControlFrames& handled, std::int64_t now,
                               log::RepeatedLines* repeats = nullptr);

// The two orders, from a decrypted payload.
void handle_cancel_turn_control(const nlohmann::json& payload, ControlTargets& targets,
                                const std::optional<observer::ObserverHandle>& observer);
void handle_switch_model_control(const nlohmann::json& payload, ControlTargets& targets,
                                 const std::optional<observer::ObserverHandle>& observer);

}  // namespace tavrel
