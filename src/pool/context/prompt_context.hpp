// The shared, read-only context of every turn: the MCP servers new sessions get, the process
// grant, the prompt texts of the configuration, the turn's time limits and switches, the relay's
// HTTP client, the channel-information resolver, the saved conversations, the run-progress
// service and the agent's keys.
//
// Start-up builds it exactly once (`build_prompt_context`) and hands out a `SharedPromptContext`:
// an immutable, reference-counted handle that the main loop, every turn task, the notices and the
// run-progress reply poster hold copies of. Nothing changes it afterwards. Its members with state
// of their own (the resolver's cache, the conversation store, the run-progress service, the HTTP
// client) synchronise themselves. The grant's secret and the agent's secret key are wiped when
// the last handle goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/mcp_server.hpp"
#include "base/expected.hpp"
#include "config/config.hpp"
#include "config/options.hpp"
#include "config/reasoning_policy.hpp"
#include "conversation.hpp"
#include "core/date_time_display.hpp"
#include "nostr/keys.hpp"
#include "pool/agents/process_grant.hpp"
#include "pool/context/channel_info.hpp"
#include "pool/context/context_fetch.hpp"
#include "relay/channel_discovery.hpp"
#include "relay/rest_client.hpp"
#include "run_progress/agent_runtime.hpp"

namespace tavrel::semantic_router {
class SemanticRouter;
}
namespace tavrel::run_emitter {
// The run-progress service of the process; defined by run progress.
class RunProgressService;
}  // namespace tavrel::run_emitter

namespace tavrel::pool {

struct PromptContext {
  // The members that have no empty value; every other member starts at its default (the
  // configuration's defaults where it has them) and is set by the builder.
  PromptContext(relay::RestClient rest_client, ChannelInfoResolver channel_info, nostr::Keys keys,
                conversation::Conversations conversations);
  PromptContext(PromptContext&&) noexcept = default;
  PromptContext(const PromptContext&) = delete;
  PromptContext& operator=(const PromptContext&) = delete;
  PromptContext& operator=(PromptContext&&) = delete;

  // The MCP servers of a new session, before the per-session additions.
  std::vector<acp::McpServer> mcp_servers;
  // Present when the Keelbrook broker is fully configured.
  std::shared_ptr<const KeelbrookProcessGrant> process_grant;
  std::optional<std::string> initial_message;
  std::chrono::seconds idle_timeout{config::kDefaultIdleTimeoutSecs};
  std::chrono::seconds max_turn_duration{7200};
  // 0 switches the turn-liveness records off.
  std::chrono::seconds turn_liveness_interval{10};
  config::DedupMode dedup_mode = config::DedupMode::Queue;
  // The persona system prompt.
  std::optional<std::string> system_prompt;
  // Absent for the managed providers and when no router is configured.
  std::shared_ptr<const semantic_router::SemanticRouter> semantic_router;
  std::optional<std::string> session_title;
  // Trimmed; absent when empty.
  std::optional<std::string> team_instructions;
  // Absent with the base prompt switched off.
  std::optional<std::string> base_prompt;
  std::optional<std::string> heartbeat_prompt;
  std::optional<core::DateTimeDisplay> date_time_display;
  // The process's directory at start-up; "/" when it could not be read.
  std::string working_dir = "/";
  // An absolute path: each channel's session works in a directory of its own below it.
  std::optional<std::string> contained_root;
  relay::RestClient rest_client;
  // Seeded with the channels discovered at start-up; the workspace pulse covers its cache.
  ChannelInfoResolver channel_info;
  // On unless `--no-workspace-pulse` is given.
  bool workspace_pulse = true;
  // How many history messages a turn shows; 0 switches the conversation read off.
  std::uint32_t context_message_limit = 12;
  // 0: sessions are never rotated for their turn count.
  std::uint32_t max_turns_per_session = 0;
  // Empty for the managed providers.
  reasoning::ReasoningPolicy reasoning_policy;
  nostr::Keys keys;
  // The owner found at start-up; absent without an owner or when its text is no key.
  std::optional<nostr::PublicKey> owner_pubkey;
  bool model_inherited = false;
  bool memory = true;
  bool manager_from_broker = false;
  // The agent command's identity (`config::normalize_agent_command_identity`).
  std::string agent_identity;
  std::string relay_url;
  // Absent while run progress is off.
  std::shared_ptr<run_emitter::RunProgressService> run_progress;
  conversation::Conversations conversations;
  config::PermissionMode permission_mode = config::PermissionMode::DontAsk;
  // The agent's replies carry the agent-audience tag (any respond-to mode but "anyone").
  bool agent_audience = true;
  // The agent provider is one of the managed providers.
  bool managed_provider = false;
  // The time limits of the turn's context reads; tests shorten them.
  ContextLimits limits;
};

using SharedPromptContext = std::shared_ptr<const PromptContext>;

// What start-up has found by the time it builds the context, besides the configuration.
struct PromptContextInputs {
  // The relay's HTTP client, and a second one for the channel-information resolver.
  relay::RestClient rest_client;
  relay::RestClient channel_info_rest_client;
  // The channels discovered at start-up.
  relay::DiscoveredChannels discovered_channels;
  std::shared_ptr<const semantic_router::SemanticRouter> semantic_router;
  std::shared_ptr<run_emitter::RunProgressService> run_progress;
  // The owner's key text as resolved at start-up (not necessarily a valid key).
  std::optional<std::string> owner;
  bool managed_provider = false;
  // The run-frame runtime of the process; picks the built-in base prompt when no base prompt
  // file is configured.
  run_progress::AgentRuntime run_frame_runtime = run_progress::AgentRuntime::Unknown;
  // Reads the process environment; tests inject their own.
  std::function<std::optional<std::string>(const char*)> getenv;
  // The process's current directory; tests inject their own.
  std::function<std::optional<std::filesystem::path>()> current_dir;
};

// Builds the context once, in start-up's order. Fails only on the contained root: a value of
// `TAVREL_ACP_CONTAINED_ROOT` that is not an absolute path ("TAVREL_ACP_CONTAINED_ROOT must be
// an absolute path"), or an existing root that may not be used (`check_contained_root`).
expected<SharedPromptContext, std::string> build_prompt_context(const config::Config& config,
                                                                PromptContextInputs inputs);

}  // namespace tavrel::pool
