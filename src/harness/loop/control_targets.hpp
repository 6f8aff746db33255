// The owner's control frames act on the main loop's pool through this: a channel's running turn
// is found among the pool's running-turn records, told through its control channel, and an idle
// agent's model is switched in its slot. Lives on the loop's task for one frame at a time.
#pragma once

#include <string>

#include "harness/observer_mirror/control_frames.hpp"
#include "pool/agents/agent_pool.hpp"

namespace tavrel {

class PoolControlTargets final : public ControlTargets {
 public:
  explicit PoolControlTargets(pool::AgentPool& pool) : pool_(&pool) {}

  bool has_running_turn(const base::Uuid& channel) const override;
  bool signal_in_flight_task(const base::Uuid& channel, pool::ControlSignal signal) override;
  pool::ModelSwitchResult switch_idle_agent_model(const base::Uuid& channel,
                                                  std::string model_id) override;

 private:
  pool::AgentPool* pool_;
};

}  // namespace tavrel
