/*
 * Gives the owner's control frames access to the agent pool: a running turn is found by scanning
 * the pool's in-flight records, a signal goes through the shared in-flight helper, and a model
 * switch is handed to the pool.
 */
#include "harness/loop/control_targets.hpp"

#include <utility>

#include "harness/routing/mid_turn.hpp"

namespace tavrel {

bool PoolControlTargets::has_running_turn(const base::Uuid& channel) const {
  for (const auto& [id, meta] : pool_->in_flight) {
    if (meta.channel == channel) return true;
  }
  return false;
}

bool PoolControlTargets::signal_in_flight_task(const base::Uuid& channel,
                                               pool::ControlSignal signal) {
  // Qualified with the namespace so the free helper is called rather than this member of the same
  // name.
  return tavrel::signal_in_flight_task(*pool_, channel, signal);
}

pool::ModelSwitchResult PoolControlTargets::switch_idle_agent_model(const base::Uuid& channel,
                                                                    std::string model_id) {
  return pool_->switch_idle_agent_model(channel, std::move(model_id));
}

}  // namespace tavrel
