// The lazy pool's wake lifecycle: listening (no pool, no wake running), waking (a wake task of
// one attempt runs), ready (the wake of the current attempt gave the pool) or failed (the last
// wake failed; the next may start at its retry time). Results of stale attempts are refused, so
// a late wake can never replace the pool or a newer failure. Owned by the main loop alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/expected.hpp"
#include "observer.hpp"
#include "runtime/poll.hpp"

namespace tavrel::pool_lifecycle {

inline constexpr std::string_view kNotWakingText = "wake completed while lifecycle was not Waking";
inline constexpr std::string_view kStaleAttemptText =
    "wake result attempt did not match Waking attempt";
inline constexpr auto kMaxWakeRetryDelay = std::chrono::seconds(300);

// The pause after failed attempt k: 5 × 2^(k−1) s, at most 300 s (attempt 0 counts as 1).
std::chrono::seconds wake_retry_delay(std::uint32_t attempt);

struct Listening {};
struct Waking {
  std::uint32_t attempt = 1;
};
template <class Pool>
struct Ready {
  Pool pool;
};
struct Failed {
  std::string error;
  runtime::Clock::time_point retry_at;
  std::uint32_t attempt = 1;
};

template <class Pool>
class PoolLifecycle {
 public:
  using State = std::variant<Listening, Waking, Ready<Pool>, Failed>;

  const State& state() const { return state_; }

  // Starts a wake when the lifecycle allows one at `now`: from listening with attempt 1, from
  // failed once its retry time is reached with the next attempt. Returns the attempt to run.
  std::optional<std::uint32_t> begin_wake(runtime::Clock::time_point now) {
    std::uint32_t attempt = 1;
    if (auto* failed = std::get_if<Failed>(&state_)) {
      if (now < failed->retry_at) return std::nullopt;
      attempt = failed->attempt == UINT32_MAX ? UINT32_MAX : failed->attempt + 1;
    } else if (!std::holds_alternative<Listening>(state_)) {
      return std::nullopt;
    }
    state_.template emplace<Waking>(Waking{attempt});
    return attempt;
  }

  // Takes a wake task's result; refuses (and drops) a result that is not the running attempt's.
  expected<void, std::string> complete_wake(std::uint32_t attempt,
                                            expected<Pool, std::string> result,
                                            runtime::Clock::time_point now) {
    auto* waking = std::get_if<Waking>(&state_);
    if (!waking) return unexpected(std::string(kNotWakingText));
    if (waking->attempt != attempt) return unexpected(std::string(kStaleAttemptText));
    if (result) {
      state_.template emplace<Ready<Pool>>(Ready<Pool>{std::move(*result)});
    } else {
      state_.template emplace<Failed>(
          Failed{std::move(result.error()), now + wake_retry_delay(attempt), attempt});
    }
    return {};
  }

  // Moves the pool out of ready; the lifecycle returns to listening.
  std::optional<Pool> take_ready() {
    auto* ready = std::get_if<Ready<Pool>>(&state_);
    if (!ready) return std::nullopt;
    Pool pool = std::move(ready->pool);
    state_.template emplace<Listening>();
    return pool;
  }

  // The retry time while failed.
  std::optional<runtime::Clock::time_point> retry_at() const {
    if (auto* failed = std::get_if<Failed>(&state_)) return failed->retry_at;
    return std::nullopt;
  }

 private:
  State state_ = Listening{};
};

// Emits a "managed_agent_runtime_lifecycle" record (no agent, empty context); nothing without
// an observer bus.
void emit_runtime_lifecycle(const std::optional<observer::ObserverHandle>& observer,
                            std::string_view start_nonce, std::string_view pubkey,
                            std::string_view relay_url, std::string_view lifecycle,
                            std::optional<std::string_view> error);

}  // namespace tavrel::pool_lifecycle
