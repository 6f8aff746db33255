// Opening a new agent session for one turn source (a channel, or the agent's heartbeat) and
// bringing it to the harness's configuration.
//
// `create_session_and_apply_model` prepares everything "session/new" carries (working directory,
// system prompt and its placement for this adapter, title, MCP servers with the linked-computer
// server only in a verified one-to-one direct chat, the managed Orv grant, the saved
// conversation), opens the session under a 15-second limit, and then configures it one request
// at a time: the Goose system-prompt extension, the agent's model capabilities (first session
// only), the configured model, the reasoning state and the permission mode.
//
// It runs inside the turn task that owns the agent, so the agent record is changed without
// locks; the caller records the returned session id. The agent and the context are borrowed for
// the call and must outlive it. On a `session/new` time-out the agent is shut down and all its
// sessions forgotten, so the turn ends as if the agent had exited and the pool replaces it.
// Secrets (the grant token, the link token, the agent's key in the servers' environment) reach
// only the request, whose observer copy and debug log line are redacted by the agent client.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "acp/error.hpp"
#include "acp/session.hpp"
#include "base/expected.hpp"
#include "base/uuid.hpp"
#include "computer_link.hpp"
#include "keelbrook_protocol/broker.hpp"
#include "keelbrook_protocol/conversation.hpp"
#include "pool/agents/records.hpp"
#include "pool/context/prompt_context.hpp"
#include "pool/session/model.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::pool {

// How long the agent may take to answer "session/new".
inline constexpr auto kSessionNewTimeout = std::chrono::seconds(15);

// The reported names of the adapters whose sessions differ.
inline constexpr std::string_view kGooseAgentName = "goose";
inline constexpr std::string_view kClaudeAdapterName = "@agentclientprotocol/claude-agent-acp";
// Goose's own request for a session's system prompt, and its error for unknown methods.
inline constexpr std::string_view kGooseSystemPromptMethod =
    "_goose/unstable/session/system-prompt/set";
inline constexpr std::int64_t kMethodNotFoundCode = -32601;

// The time limits of a creation; tests shorten them.
struct SessionCreationLimits {
  std::chrono::nanoseconds session_new = kSessionNewTimeout;
  std::chrono::nanoseconds member_list = computer_link::kMemberListTimeout;
  std::chrono::steady_clock::duration broker_exchange = keelbrook::kSessionBrokerRequestLimit;
  SessionSetupLimits setup;
};

// What the turn knows of the session it needs.
struct SessionTarget {
  std::optional<base::Uuid> route;            // the channel; none for the heartbeat
  std::optional<std::string> core_section;    // the agent-memory section
  std::optional<std::string> canvas_section;  // the channel-canvas section
  std::optional<std::string> channel_name;    // none for direct chats and unknown names
  std::optional<std::string> channel_type;    // as the channel metadata gives it ("dm", ...)
  std::optional<keelbrook::conversation::ConversationMeta> conversation;
};

// How the system prompt reaches an agent: by its reported name and protocol version. Goose gets
// none (its extension request carries it), the Claude adapter the appended form, any other agent
// the top-level form from protocol version 2 on; no prompt, no placement.
acp::SystemPrompt system_prompt_placement(std::string_view agent_name,
                                          std::uint32_t protocol_version,
                                          std::optional<std::string> prompt);

// Opens and configures the session; returns its id. Every failure is the `AcpError` that ends
// the turn (see the header comment for the time-out).
runtime::awaitable<expected<std::string, acp::AcpError>> create_session_and_apply_model(
    OwnedAgent& agent, const PromptContext& context, SessionTarget target,
    SessionCreationLimits limits = {});

}  // namespace tavrel::pool
