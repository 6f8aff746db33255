/*
 * Opens an ACP session for an owned agent and configures it. prepare gathers what the session/new
 * request needs (working directory, framed system prompt, title, MCP servers, optional grant)
 * without contacting the agent. create_session_and_apply_model then sends the request under a
 * timeout and, in order: records the grant expiry, sets the system prompt through the extension
 * request for one agent, captures capabilities, applies the configured model, stores reasoning
 * state and applies the permission mode. State kept across calls lives on OwnedAgent: its sessions
 * maps, capabilities and the goose_system_prompt flag. Any failing step returns its error and
 * skips the rest.
 */
#include "pool/session/create.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/json_member.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "config/agent_command.hpp"
#include "pool/framing/contained.hpp"
#include "pool/framing/mcp_environment.hpp"
#include "pool/framing/system_prompt.hpp"
#include "pool/session/orv_grant.hpp"
#include "reasoning/session_reasoning.hpp"
#include "runtime/time.hpp"

namespace tavrel::pool {

namespace {

using nlohmann::json;

// What the "session/new" request carries, prepared before anything is sent.
struct PreparedSession {
  // The working directory sent to the agent; under containment it is the contained directory's
  // text.
  std::string cwd;
  // Set only under containment, where it also confines the dev tools.
  std::optional<std::filesystem::path> contained_dir;
  std::optional<std::string> system_prompt;
  std::optional<std::string> title;
  std::vector<acp::McpServer> servers;
  // Present only with a managed provider; it is consumed by the request.
  std::optional<keelbrook::OrvGrant> grant;
};

// The prompt is layered in a fixed order (base framing, team, date and time, core, canvas), each
// step receiving the previous result.
std::optional<std::string> framed_prompt(const PromptContext& context, std::string_view cwd,
                                         const SessionTarget& target) {
  auto prompt = framed_system_prompt(cwd, context.base_prompt, context.system_prompt);
  prompt = with_team(std::move(prompt), context.team_instructions);
  prompt = with_date_time(std::move(prompt), context.date_time_display);
  prompt = with_core(std::move(prompt), target.core_section);
  return with_canvas(std::move(prompt), target.canvas_section);
}

// Steps before the request: nothing is sent to the agent here.
runtime::awaitable<expected<PreparedSession, acp::AcpError>> prepare(
    const OwnedAgent& agent, const PromptContext& context, const SessionTarget& target,
    const SessionCreationLimits& limits) {
  PreparedSession out;
  // Containment gives each route its own directory; if that directory cannot be derived, creation
  // ends before anything is sent.
  if (context.contained_root) {
    auto dir = contained_channel_dir(*context.contained_root, target.route);
    if (!dir) co_return unexpected(acp::AcpError::protocol("contained_workdir: " + dir.error()));
    // The request gets the path as valid UTF-8 text, while the raw path is kept for confining the
    // tools.
    out.cwd = base::sanitize_utf8(dir->string());
    out.contained_dir = std::move(*dir);
  } else {
    out.cwd = context.working_dir;
  }
  // The prompt is framed with the final cwd, so it reflects the contained directory when there is
  // one.
  out.system_prompt = framed_prompt(context, out.cwd, target);
  if (context.session_title) {
    std::optional<std::string_view> name;
    // Without a channel name, the title is composed from the configured title alone.
    if (target.channel_name) name = *target.channel_name;
    out.title = config::compose_session_title(*context.session_title, name);
  }
  out.servers =
      mcp_servers_with_git_origin(context.mcp_servers, context.process_grant.get(), target.route,
                                  target.channel_type, context.session_title);
  // Applied before the link server is appended, so containment only touches the servers gathered
  // so far.
  if (out.contained_dir) contain_dev_tools(out.servers, *out.contained_dir);
  // The link server is added only when agent_server yields one; otherwise it is simply left out.
  if (auto link = co_await computer_link::agent_server(
          target.route, context.owner_pubkey, context.keys.public_key(), context.channel_info,
          context.rest_client, limits.member_list)) {
    out.servers.push_back(std::move(*link));
  }
  if (context.managed_provider) {
    // Named first: g++ 12 mishandles a braced temporary inside a co_await expression.
    OrvGrantRequest request{.agent_name = agent.name,
                            .route = target.route,
                            .channel_type = target.channel_type,
                            .process_grant = context.process_grant,
                            .exchange_limit = limits.broker_exchange};
    auto grant = co_await request_orv_grant(std::move(request));
    // A failed grant request fails the whole session creation.
    if (!grant) co_return unexpected(std::move(grant).error());
    out.grant = std::move(*grant);
  }
  co_return std::move(out);
}

// Logs the restored-history line when the agent reports a count of restored items.
void note_restored_history(const OwnedAgent& agent, const json& response) {
  // Walks _meta.tavrel.conversation.restoredItems; any missing level leaves items null.
  const json* items = nullptr;
  if (const json* meta = base::json_member(response, "_meta")) {
    if (const json* tavrel = base::json_member(*meta, "tavrel")) {
      if (const json* conversation = base::json_member(*tavrel, "conversation")) {
        items = base::json_member(*conversation, "restoredItems");
      }
    }
  }
  // Only a non-negative integer count is logged; an absent value or one of another type logs
  // nothing.
  if (items == nullptr || !items->is_number_unsigned()) return;
  LOG_INFO(kSessionLogTarget, "the agent restored this conversation's saved history",
           log::Field("agent", agent.slot), log::Field("items", items->get<std::uint64_t>()));
}

// Goose takes its system prompt through an extension request; an agent that does not know the
// request is remembered, so its later sessions frame the prompt into the user message instead.
runtime::awaitable<expected<void, acp::AcpError>> set_goose_system_prompt(
    OwnedAgent& agent, const std::string& session_id, const std::string& prompt) {
  json params = {
      {"sessionId", session_id}, {"mode", "append"}, {"key", "tavrel"}, {"text", prompt}};
  auto answer =
      co_await agent.client.send_request(std::string(kGooseSystemPromptMethod), std::move(params));
  if (answer) {
    agent.goose_system_prompt = true;
    co_return expected<void, acp::AcpError>{};
  }
  const auto* refusal = answer.error().get_if<acp::AcpError::AgentError>();
  // Only method-not-found is tolerated; any other error, including other agent errors, fails
  // creation.
  if (refusal == nullptr || refusal->code != kMethodNotFoundCode) {
    co_return unexpected(std::move(answer).error());
  }
  // Recording false, rather than leaving it unset, makes later sessions skip the request and frame
  // the prompt into the user message.
  agent.goose_system_prompt = false;
  LOG_WARN(kSessionLogTarget,
           "Goose does not support its system-prompt extension; using user-message framing");
  co_return expected<void, acp::AcpError>{};
}

// An absent member becomes JSON null, so the observer payload always carries every key.
json member_or_null(const json& response, std::string_view name) {
  const json* value = base::json_member(response, name);
  return value != nullptr ? *value : json(nullptr);
}

}  // namespace

// Example: an agent that is neither named agent gets a top-level prompt at protocol version 2 and
// none at version 1. The kGooseAgentName agent gets none here, because its prompt arrives later
// through the extension request.
acp::SystemPrompt system_prompt_placement(std::string_view agent_name,
                                          std::uint32_t protocol_version,
                                          std::optional<std::string> prompt) {
  if (!prompt || agent_name == kGooseAgentName) return std::monostate{};
  // The kClaudeAdapterName agent gets the prompt as an append, whatever its protocol version.
  if (agent_name == kClaudeAdapterName) return acp::SystemPromptAppend{std::move(*prompt)};
  if (protocol_version >= 2) return acp::SystemPromptTopLevel{std::move(*prompt)};
  return std::monostate{};
}

runtime::awaitable<expected<std::string, acp::AcpError>> create_session_and_apply_model(
    OwnedAgent& agent, const PromptContext& context, SessionTarget target,
    SessionCreationLimits limits) {
  const bool goose = agent.name == kGooseAgentName;
  auto prepared = co_await prepare(agent, context, target, limits);
  if (!prepared) co_return unexpected(std::move(prepared).error());

  // The grant moves into the request, whose wiping write consumes its token; its expiry is kept.
  std::optional<std::string> grant_expires_at;
  if (prepared->grant) grant_expires_at = prepared->grant->expires_at;
  acp::SystemPrompt placement =
      system_prompt_placement(agent.name, agent.protocol_version, prepared->system_prompt);
  LOG_INFO(kSessionLogTarget, "ACP session creation started", log::Field("agent", agent.slot),
           log::Field("mcp_servers", prepared->servers.size()));
  auto request = agent.client.session_new_in_conversation(
      prepared->cwd, std::move(prepared->servers), std::move(placement), prepared->title,
      std::move(prepared->grant), std::move(target.conversation));
  // limits.session_new is converted to the runtime clock's duration for the timeout.
  auto opened = co_await runtime::with_timeout(
      std::chrono::duration_cast<runtime::Clock::duration>(limits.session_new), std::move(request));
  // After a time-out the agent's state is unknown, so the client is shut down, every session is
  // invalidated, and the failure is reported as AgentExited.
  if (!opened) {
    LOG_WARN(
        kSessionLogTarget, "ACP session creation timed out; discarding worker for clean retry",
        log::Field("agent", agent.slot),
        log::Field("timeout_seconds",
                   std::chrono::duration_cast<std::chrono::seconds>(limits.session_new).count()));
    co_await agent.client.shutdown();
    agent.sessions.invalidate_all();
    co_return unexpected(acp::AcpError(acp::AcpError::AgentExited{}));
  }
  // The agent answered with an error, which is returned as it stands.
  if (!*opened) co_return unexpected(std::move(*opened).error());
  LOG_INFO(kSessionLogTarget, "ACP session creation acknowledged", log::Field("agent", agent.slot));
  // The id is copied before the result is moved out.
  const std::string session_id = (*opened)->session_id;
  json response = std::move((*opened)->result);

  note_restored_history(agent, response);
  // Expiry is recorded per route, so a session without a route records nothing, even when it has a
  // grant.
  if (grant_expires_at && target.route) {
    // A grant holding only the kept expiry is built because the original moved into the request.
    keelbrook::OrvGrant expiring;
    expiring.expires_at = *grant_expires_at;
    auto expiry = orv_grant_expiry(expiring);
    // An unreadable expiry fails creation even though the session is already open.
    if (!expiry) co_return unexpected(std::move(expiry).error());
    agent.sessions.grant_expiry.insert_or_assign(*target.route, *expiry);
  }
  // Skipped once the agent has been recorded as lacking the extension request, or when there is no
  // prompt.
  if (goose && agent.goose_system_prompt != false && prepared->system_prompt) {
    auto set = co_await set_goose_system_prompt(agent, session_id, *prepared->system_prompt);
    if (!set) co_return unexpected(std::move(set).error());
  }
  // Capabilities come from the first session's response only; later sessions keep what was
  // captured.
  if (!agent.capabilities) {
    AgentModelCapabilities capabilities;
    if (const json* options = base::json_member(response, "configOptions");
        options != nullptr && options->is_array()) {
      // Only an array is taken as config options; any other shape leaves the list empty.
      capabilities.config_options.assign(options->begin(), options->end());
    }
    capabilities.model_state = acp::extract_model_state(response);
    agent.capabilities = std::move(capabilities);
  }
  bool model_applied = false;
  // Without a configured model, model_applied stays false, so modelOverridden is reported false
  // below.
  if (agent.configured_model) {
    const ModelChoice choice{.model = *agent.configured_model,
                             .agent_name = agent.name,
                             .switched = agent.model_switched,
                             .inherited = context.model_inherited};
    auto applied = co_await apply_configured_model(agent.client, session_id, response, choice,
                                                   limits.setup.model_switch);
    if (!applied) co_return unexpected(std::move(applied).error());
    model_applied = *applied;
  }
  auto reasoning = reasoning::SessionReasoning::new_for_agent(response, agent.name);
  if (!reasoning) co_return unexpected(std::move(reasoning).error());
  // Reasoning state is stored per session id, replacing any earlier entry for the same id.
  agent.sessions.reasoning.insert_or_assign(session_id, std::move(*reasoning));
  // The observer event is built only when an observer is attached.
  if (agent.client.observer) {
    agent.client.observe("session_config_captured",
                         json{{"configOptions", member_or_null(response, "configOptions")},
                              {"modes", member_or_null(response, "modes")},
                              {"models", member_or_null(response, "models")},
                              {"modelOverridden", agent.model_switched && model_applied},
                              {"relayUrl", context.relay_url}});
  }
  // The permission mode is applied last; if it fails, creation fails even though everything above
  // is already recorded on the agent.
  auto mode = co_await apply_permission_mode(agent.client, session_id, response,
                                             context.permission_mode, limits.setup.permission_mode);
  if (!mode) co_return unexpected(std::move(mode).error());
  co_return session_id;
}

}  // namespace tavrel::pool
