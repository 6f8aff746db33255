// Which authors of a batch are the agent's manager (the person who runs it): the prompt marks
// their messages, since a manager's direct request outranks the agent's standing rules.
//
// Without a configured owner there is no manager. Otherwise the owner key itself is the manager,
// unless `manager_from_broker` is set, and with a device broker attached the broker is asked
// about every other sender (with the switch set: about every sender, the owner key included)
// whether it is one of the owner's devices. Senders are asked one after the other, each at most
// once per call; nothing is cached across calls. Never fails: a sender whose question fails is
// left out and logged (WARN, target "pool::prompt", field "author").
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "keelbrook_preflight/owner_device.hpp"
#include "nostr/keys.hpp"
#include "pool/agents/process_grant.hpp"
#include "pool/context/context_fetch.hpp"
#include "queue/batch.hpp"
#include "queue/prompt_records.hpp"
#include "runtime/poll.hpp"

namespace tavrel::pool {


// What the manager check reads of the configuration.
struct ManagerKeySettings {
  nostr::PublicKey agent_key;
  // The configured owner; absent when none is configured or its text is not a 64-digit key.
  std::optional<nostr::PublicKey> owner;
  // The device broker; null when no process grant is configured.
  std::shared_ptr<const KeelbrookProcessGrant> device_broker;
  bool manager_from_broker = false;
  // The limit of each owner-device question.
  std::chrono::steady_clock::duration broker_limit = keelbrook_preflight::kOwnerDeviceLimit;

  static ManagerKeySettings from_config(const config::Config& config,
                                        std::shared_ptr<const KeelbrookProcessGrant> broker);
};

// The authors of the batch (new events, then interrupted ones) who are the manager, as 64-digit
// lower-case hex keys.
runtime::awaitable<queue::KeySet> manager_keys(ManagerKeySettings settings,
                                               queue::FlushBatch batch);

}  // namespace tavrel::pool
