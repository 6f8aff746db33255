/*
 * Turns the configuration into the launch values that every agent start shares, spawns an agent
 * client and runs its `initialize` handshake. It then reads the agent's name and protocol version
 * from the answer. `spawn_and_init` chains the spawn, the handshake and the report. When the
 * handshake fails, it shuts the client down before returning the error, so a failed start leaves
 * no process running.
 */
#include "harness/slots/agent_start.hpp"

#include <utility>

#include "base/ascii.hpp"
#include "base/json_member.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tavrel {
namespace {

// "agentInfo", or "serverInfo" only when "agentInfo" is absent; its string "name".
const std::string* agent_info_name(const nlohmann::json& initialize) {
  const nlohmann::json* info = base::json_member(initialize, "agentInfo");
  // The fallback happens only when "agentInfo" is absent. An "agentInfo" without a string "name"
  // gives null even if "serverInfo" has one. For example,
  // {"agentInfo":{},"serverInfo":{"name":"x"}} yields "unknown".
  if (info == nullptr) info = base::json_member(initialize, "serverInfo");
  if (info == nullptr) return nullptr;
  return base::json_text_member(*info, "name");
}

}  // namespace

PoolStartup PoolStartup::from_config(const config::Config& config,
                                     std::optional<observer::ObserverHandle> observer) {
  PoolStartup startup;
  startup.agent_command = config.agent_command;
  startup.agent_args = config.agent_args;
  startup.agent_env = config.agent_env;
  startup.configured_model = config.model;
  startup.observer = std::move(observer);
  startup.agents = config.agents;
  startup.codex_network = config.codex_network_access;
  return startup;
}

std::string normalized_agent_name(const nlohmann::json& initialize) {
  const std::string* name = agent_info_name(initialize);
  if (name == nullptr) return "unknown";
  // Trimming comes before lower-casing. For example, "  Claude Code " becomes "claude code".
  return base::ascii_lowercase(base::trim_unicode_whitespace(*name));
}

std::string reported_agent_name(const nlohmann::json& initialize) {
  const std::string* name = agent_info_name(initialize);
  return name == nullptr ? "unknown" : *name;
}

std::uint32_t agent_protocol_version(const nlohmann::json& initialize) {
  auto version = base::json_unsigned_member(initialize, "protocolVersion");
  // A missing or non-unsigned "protocolVersion" gives 1. A value of 4294967298 keeps only its low
  // 32 bits and becomes 2.
  return version ? static_cast<std::uint32_t>(*version) : 1;
}

runtime::awaitable<expected<acp::AcpClient, acp::AcpError>> spawn_agent(PoolStartup launch,
                                                                        std::size_t slot) {
  auto client = co_await acp::AcpClient::spawn(launch.agent_command, launch.agent_args,
                                               launch.agent_env, launch.codex_network,
                                               launch.client_options);
  if (client) {
    // The observer and slot index are attached only to a client that spawned. A spawn error is
    // returned untouched.
    client->observer = launch.observer;
    client->agent_index = slot;
  }
  co_return client;
}

void report_agent_initialized(const acp::AcpClient& client, const nlohmann::json& initialize,
                              std::size_t slot, bool name_line) {
  const log::Field agent("agent", static_cast<std::uint64_t>(slot));
  LOG_INFO(kHarnessLogTarget, "agent initialized: " + initialize.dump(), agent);
  // `spawn_and_init` passes false, so a respawn logs only the full answer. The pool start passes
  // true and also logs the name and steering line.
  if (name_line) {
    LOG_INFO(kHarnessLogTarget, "agent initialized", agent,
             {"name", reported_agent_name(initialize)},
             {"steering_supported", client.steering_supported});
  }
  if (client.observer) {
    client.observer->emit("agent_initialized", slot, client.observer_context,
                          nlohmann::json{{"agentIndex", slot}, {"initializeResult", initialize}});
  }
}

runtime::awaitable<expected<StartedAgent, std::string>> spawn_and_init(PoolStartup launch,
                                                                       std::size_t slot) {
  auto client = co_await spawn_agent(std::move(launch), slot);
  if (!client) co_return unexpected("failed to spawn agent: " + client.error().to_string());
  auto answer = co_await client->initialize();
  if (!answer) {
    // The client is shut down before the error is returned, so an agent that failed its handshake
    // does not outlive the failure.
    co_await client->shutdown();
    co_return unexpected("agent initialize failed: " + answer.error().to_string());
  }
  report_agent_initialized(*client, *answer, slot, /*name_line=*/false);
  // The name and version come from the same answer that was just reported.
  StartedAgent started{std::move(*client), agent_protocol_version(*answer),
                       normalized_agent_name(*answer)};
  co_return started;
}

}  // namespace tavrel
