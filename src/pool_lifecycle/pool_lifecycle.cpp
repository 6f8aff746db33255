/*
 * Computes the wake retry backoff and emits the runtime lifecycle record to observers.
 */
#include "pool_lifecycle/pool_lifecycle.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tavrel::pool_lifecycle {

std::chrono::seconds wake_retry_delay(std::uint32_t attempt) {
  const std::uint32_t k = attempt == 0 ? 1 : attempt;
  // 5 × 2^(k−1) passes 300 s from k = 7 on; larger shifts would not fit anyway.
  if (k > 7) return kMaxWakeRetryDelay;
  // Attempt 3 gives 5 << 2 = 20 s; attempt 7 gives 320 s, which `min` caps at 300 s.
  const std::int64_t delay = std::int64_t{5} << (k - 1);
  return std::min(std::chrono::seconds(delay), kMaxWakeRetryDelay);
}

void emit_runtime_lifecycle(const std::optional<observer::ObserverHandle>& observer,
                            std::string_view start_nonce, std::string_view pubkey,
                            std::string_view relay_url, std::string_view lifecycle,
                            std::optional<std::string_view> error) {
  if (!observer) return;
  nlohmann::json payload = nlohmann::json::object();
  // A missing error is written as JSON null, so the key is always present.
  payload["error"] = error ? nlohmann::json(std::string(*error)) : nlohmann::json(nullptr);
  payload["lifecycle"] = std::string(lifecycle);
  payload["pubkey"] = std::string(pubkey);
  payload["relayUrl"] = std::string(relay_url);
  payload["startNonce"] = std::string(start_nonce);
  // No agent index and an empty context.
  observer->emit("managed_agent_runtime_lifecycle", std::nullopt, observer::ObserverContext{},
                 std::move(payload));
}

}  // namespace tavrel::pool_lifecycle
