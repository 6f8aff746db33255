/*
 * Decides which senders of a flush batch count as the agent's manager. `from_config` copies the
 * agent key, the owner, the broker switch and the device broker out of the configuration.
 * `manager_keys` then gathers the batch's distinct senders other than the agent and tests each one
 * in turn, awaiting the broker before moving to the next sender.
 */
#include "pool/context/manager_keys.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "base/ascii.hpp"
#include "base/log.hpp"

namespace tavrel::pool {

ManagerKeySettings ManagerKeySettings::from_config(
    const config::Config& config, std::shared_ptr<const KeelbrookProcessGrant> broker) {
  ManagerKeySettings settings;
  settings.agent_key = config.keys.public_key();
  if (config.agent_owner) {
    // An owner text that does not parse as a key leaves `owner` empty, so `manager_keys` finds no
    // manager at all.
    if (auto owner = nostr::PublicKey::from_hex(*config.agent_owner)) settings.owner = *owner;
  }
  settings.device_broker = std::move(broker);
  settings.manager_from_broker = config.manager_from_broker;
  return settings;
}

runtime::awaitable<queue::KeySet> manager_keys(ManagerKeySettings settings,
                                               queue::FlushBatch batch) {
  queue::KeySet managers;
  if (!settings.owner) co_return managers;
  const std::string owner = settings.owner->to_hex();
  const std::string agent = settings.agent_key.to_hex();

  std::vector<std::string> senders;
  std::set<std::string> looked_at;
  // Walks new events before interrupted ones; `looked_at` keeps the first appearance of each
  // sender, so no sender is asked twice.
  for (const auto* events : {&batch.events, &batch.interrupted}) {
    for (const queue::BatchEvent& e : *events) {
      std::string sender = e.event.pubkey.to_hex();
      if (sender == agent || !looked_at.insert(sender).second) continue;
      senders.push_back(std::move(sender));
    }
  }

  for (std::string& sender : senders) {
    // The owner key counts directly, whatever the letter case, unless the switch routes every
    // sender through the broker.
    if (!settings.manager_from_broker && base::equal_ignoring_ascii_case(sender, owner)) {
      managers.insert(std::move(sender));
      continue;
    }
    if (!settings.device_broker) continue;
    auto same_account = co_await keelbrook_preflight::owner_device(settings.device_broker, owner,
                                                                   sender, settings.broker_limit);
    // A failed question is logged and the sender stays out of the set; only an explicit yes from
    // the broker adds them.
    if (!same_account) {
      LOG_WARN(kPromptLogTarget,
               fmt::format("could not ask whether a sender is the agent's manager, so they are "
                           "not treated as one: {}",
                           same_account.error()),
               {"author", sender});
    } else if (*same_account) {
      managers.insert(std::move(sender));
    }
  }
  co_return managers;
}

}  // namespace tavrel::pool
