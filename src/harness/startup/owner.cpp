/*
 * Decides the agent's owner from a verified attestation tag or from the configuration. It caches
 * the yes/no answers of device and sibling checks, checking their age on each read, and asks the
 * Keelbrook broker through a shared grant only on a miss. Manager checks skip the cache and go to
 * the broker each time.
 */
#include "harness/startup/owner.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "harness/slots/agent_start.hpp"
#include "keelbrook_preflight/owner_device.hpp"
#include "process_env.hpp"
#include "sdk/nip_oa.hpp"

namespace tavrel {

std::optional<std::string> resolve_agent_owner(const config::Config& config,
                                               std::optional<std::string> auth_tag) {
  // An empty tag counts as none, so verification is skipped and the configured owner is returned.
  if (auth_tag && !auth_tag->empty()) {
    auto owner = sdk::nip_oa::verify_auth_tag(*auth_tag, config.keys.public_key());
    if (owner) {
      std::string owner_hex = owner->to_hex();
      LOG_INFO(kHarnessLogTarget, "owner resolved from TAVREL_AUTH_TAG: " + owner_hex);
      return owner_hex;
    }
    LOG_WARN(kHarnessLogTarget, "TAVREL_AUTH_TAG verification failed: " +
                                    owner.error().to_string() + " — falling back");
  }
  return config.agent_owner;
}

std::optional<std::string> resolve_agent_owner(const config::Config& config) {
  return resolve_agent_owner(config, process_env::unicode_var(kAuthTagEnv));
}

OwnerCache::OwnerCache(std::optional<std::string> owner, MonotonicClock clock)
    : owner_(std::move(owner)), clock_(std::move(clock)), maps_(std::make_unique<Maps>()) {}

// Qualified for rvalues so it chains on a freshly built cache; the same object is returned as an
// rvalue.
OwnerCache&& OwnerCache::with_device_broker(
    std::shared_ptr<const pool::KeelbrookProcessGrant> grant) && {
  device_broker_ = std::move(grant);
  return std::move(*this);
}

std::optional<bool> OwnerCache::is_known_device(std::string_view sender) const {
  auto devices = maps_->devices.lock();
  if (devices.poisoned()) return std::nullopt;
  auto it = devices->find(std::string(sender));
  if (it == devices->end()) return std::nullopt;
  // Expiry is checked only on reading, and a stale entry stays until it is overwritten or the map
  // is cleared: stored at t = 0, it is returned at 59 s and gives none from 60 s on.
  if (clock_() - it->second.stored_at >= kDeviceAnswerTtl) return std::nullopt;
  return it->second.answer;
}

void OwnerCache::cache_device(std::string sender, bool answer) const {
  // The clock is read before the lock is taken, so the lock covers only the map update.
  const Instant now = clock_();
  auto devices = maps_->devices.lock();
  if (devices.poisoned()) return;
  // A full map is emptied whole, even when the store only replaces an existing key: at 256 entries
  // the next store leaves one.
  if (devices->size() >= kOwnerCacheCapacity) devices->clear();
  (*devices)[std::move(sender)] = Answer{answer, now};
}

std::optional<bool> OwnerCache::is_known_sibling(std::string_view author) const {
  auto siblings = maps_->siblings.lock();
  if (siblings.poisoned()) return std::nullopt;
  auto it = siblings->find(std::string(author));
  if (it == siblings->end()) return std::nullopt;
  if (clock_() - it->second.stored_at >= kSiblingAnswerTtl) return std::nullopt;
  return it->second.answer;
}

void OwnerCache::cache_sibling(std::string author, bool answer) const {
  const Instant now = clock_();
  auto siblings = maps_->siblings.lock();
  if (siblings.poisoned()) return;
  if (siblings->size() >= kOwnerCacheCapacity) siblings->clear();
  (*siblings)[std::move(author)] = Answer{answer, now};
}

runtime::awaitable<bool> OwnerCache::is_owner_device(std::string sender, std::string owner) const {
  if (!device_broker_) co_return false;
  if (auto known = is_known_device(sender)) co_return *known;
  // The lock is not held across this wait, so two checks of the same sender can both ask the
  // broker; the later store wins.
  auto answer = co_await keelbrook_preflight::owner_device(device_broker_, owner, sender);
  if (!answer) {
    LOG_WARN(kHarnessLogTarget, fmt::format("owner device check failed: {}", answer.error()),
             {"author", sender});
    // Failures are not stored, so the next check of this sender asks again.
    co_return false;
  }
  cache_device(std::move(sender), *answer);
  co_return *answer;
}

runtime::awaitable<bool> OwnerCache::is_manager(std::string sender) const {
  if (!owner_) co_return false;
  // With the broker deciding managers, even the owner key itself needs the broker's confirmation.
  if (!manager_from_broker_ && base::equal_ignoring_ascii_case(sender, *owner_)) co_return true;
  if (!device_broker_) co_return false;
  auto answer = co_await keelbrook_preflight::owner_device(device_broker_, *owner_, sender);
  if (!answer) {
    LOG_WARN(kHarnessLogTarget,
             fmt::format("could not ask whether a sender is the agent's manager, so they are not "
                         "treated as one: {}",
                         answer.error()),
             {"author", sender});
    co_return false;
  }
  co_return *answer;
}

}  // namespace tavrel
