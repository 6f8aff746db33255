// Starting one agent for a pool slot: the launch values every agent start shares
// (`PoolStartup`), the spawn with its `initialize` handshake (`spawn_and_init`), and what the
// harness keeps from the agent's answer: its name and its protocol version.
//
// Used by the eager pool start, the lazy pool's wake task and the background respawn of a slot.
// Nothing here keeps state between calls; a started agent belongs to whoever receives it, and
// an agent whose start failed has been killed (its process group) before the failure returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "acp/client.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "observer.hpp"

namespace tavrel {

inline constexpr std::string_view kHarnessLogTarget = "tavrel_acp";
// The "agent" field of a log line about a pool slot.
inline log::Field agent_slot_field(std::size_t slot) {
  return log::Field("agent", static_cast<std::uint64_t>(slot));
}
// How long an agent of the pool start may take to answer `initialize`.
inline constexpr auto kAgentInitLimit = std::chrono::seconds(60);

// What every agent start of this run uses, taken once from the configuration.
struct PoolStartup {
  std::string agent_command;
  std::vector<std::string> agent_args;
  std::vector<config::EnvEntry> agent_env;
  std::optional<std::string> configured_model;
  std::optional<observer::ObserverHandle> observer;
  std::uint32_t agents = 1;
  // The launch flag: the configuration added its network document for the Codex adapter.
  bool codex_network = false;
  // Limits of the agent clients and of the pool start's handshake wait; tests shorten them.
  acp::ClientOptions client_options;
  std::chrono::nanoseconds init_limit = kAgentInitLimit;

  static PoolStartup from_config(const config::Config& config,
                                 std::optional<observer::ObserverHandle> observer);
};

// An agent that answered `initialize`.
struct StartedAgent {
  acp::AcpClient client;
  std::uint32_t protocol_version = 1;
  std::string name;
};

// The agent's name from its `initialize` answer: "agentInfo"."name", or "serverInfo"."name"
// only when "agentInfo" is absent; "unknown" when the chosen value has no string name. Trimmed
// and ASCII lower-cased (a name of blanks becomes empty).
std::string normalized_agent_name(const nlohmann::json& initialize);
// The name as the start-up log shows it: the same choice, untrimmed; "unknown" without one.
std::string reported_agent_name(const nlohmann::json& initialize);
// "protocolVersion" when it is a non-negative JSON integer (its low 32 bits), else 1.
std::uint32_t agent_protocol_version(const nlohmann::json& initialize);

// Starts the agent process and attaches the observer with the slot as its agent index.
runtime::awaitable<expected<acp::AcpClient, acp::AcpError>> spawn_agent(PoolStartup launch,
                                                                        std::size_t slot);

// What the pool start and the respawn do once an agent answered: the "agent initialized: {}"
// line with the whole answer, with `name_line` also the "agent initialized" line with the name
// and steering fields, and the "agent_initialized" observer record.
void report_agent_initialized(const acp::AcpClient& client, const nlohmann::json& initialize,
                              std::size_t slot, bool name_line);

// Spawns one agent and runs its handshake under the client's request limit. Failures:
// "failed to spawn agent: {}" and "agent initialize failed: {}" (the agent is shut down first).
runtime::awaitable<expected<StartedAgent, std::string>> spawn_and_init(PoolStartup launch,
                                                                       std::size_t slot);

}  // namespace tavrel
