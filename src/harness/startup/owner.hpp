// Who the agent's owner is, decided once at start-up (`resolve_agent_owner`), and the owner
// cache: the owner key, the optional Keelbrook grant through which the owner's other devices
// are recognised, and the answers of the device and same-owner sibling checks.
//
// The cache is built by the main task before it is shared and read-only afterwards, apart from
// its two answer maps, each behind its own plain lock held for one lookup or one store and never
// across a wait. A lock whose holder failed gives no answer and skips stores. Each map holds at
// most 256 entries: a store into a full map empties it first. Device answers count for 60 s on
// the monotonic clock the cache was given; sibling answers never expire. Keys are compared
// exactly as given (no case folding).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/config.hpp"
#include "pool/agents/process_grant.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/poll.hpp"

namespace tavrel {

inline constexpr std::string_view kAuthTagEnv = "TAVREL_AUTH_TAG";
// How long a device answer is used.
inline constexpr auto kDeviceAnswerTtl = std::chrono::seconds(60);
// How long a sibling answer is used.
inline constexpr auto kSiblingAnswerTtl = std::chrono::minutes(10);
// Entries of each answer map before it is emptied.
inline constexpr std::size_t kOwnerCacheCapacity = 256;

// The owner: the key that a `TAVREL_AUTH_TAG` attestation for the agent's key verifies to
// (lower-case hex; "owner resolved from TAVREL_AUTH_TAG: {}"), else, after a failed verification
// ("TAVREL_AUTH_TAG verification failed: {} — falling back") or without a tag, the configured
// `--agent-owner` unchanged; none without either. `auth_tag` is the variable's text (unset, not
// UTF-8 and empty all mean none).
std::optional<std::string> resolve_agent_owner(const config::Config& config,
                                               std::optional<std::string> auth_tag);
// The same reading the process environment.
std::optional<std::string> resolve_agent_owner(const config::Config& config);

class OwnerCache {
 public:
  using Instant = runtime::Clock::time_point;
  using MonotonicClock = std::function<Instant()>;

  explicit OwnerCache(std::optional<std::string> owner, MonotonicClock clock = runtime::Clock::now);

  // Attaches (or replaces) the device broker's grant.
  OwnerCache&& with_device_broker(std::shared_ptr<const pool::KeelbrookProcessGrant> grant) &&;
  void set_manager_from_broker(bool on) { manager_from_broker_ = on; }

  const std::optional<std::string>& owner() const { return owner_; }
  const std::shared_ptr<const pool::KeelbrookProcessGrant>& device_broker() const {
    return device_broker_;
  }
  bool manager_from_broker() const { return manager_from_broker_; }

  // The device answer stored less than 60 s ago, else none.
  std::optional<bool> is_known_device(std::string_view sender) const;
  void cache_device(std::string sender, bool answer) const;
  // The sibling answer stored less than 10 minutes ago, else none.
  std::optional<bool> is_known_sibling(std::string_view author) const;
  void cache_sibling(std::string author, bool answer) const;

  // Whether the broker counts `sender` as one of `owner`'s devices: false without a broker; a
  // fresh stored answer; else the broker's answer, stored. A broker failure is logged ("owner
  // device check failed: {}") and counts as false without storing anything.
  runtime::awaitable<bool> is_owner_device(std::string sender, std::string owner) const;
  // Whether `sender` is the agent's manager: never without an owner; the owner key in any letter
  // case unless the broker decides managers; else the broker's answer, asked every time
  // (failures are logged and count as false).
  runtime::awaitable<bool> is_manager(std::string sender) const;

 private:
  struct Answer {
    bool answer = false;
    Instant stored_at{};
  };
  struct Maps {
    runtime::PoisonableMutex<std::unordered_map<std::string, Answer>> devices;
    runtime::PoisonableMutex<std::unordered_map<std::string, Answer>> siblings;
  };

  std::optional<std::string> owner_;
  std::shared_ptr<const pool::KeelbrookProcessGrant> device_broker_;
  bool manager_from_broker_ = false;
  MonotonicClock clock_;
  std::unique_ptr<Maps> maps_;
};

}  // namespace tavrel
