/*
 * Builds the shared per-process context that prompts are assembled from. It validates the
 * contained root from the environment first, reads the working directory, then copies the
 * configuration's prompt, timing, memory and permission settings into one `PromptContext`.
 * Environment and directory reads go through the injectable `getenv` and `current_dir` of
 * `PromptContextInputs`, falling back to the real process when those are not set. A bad contained
 * root is the only way the build fails.
 */
#include "pool/context/prompt_context.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "base_prompt/base_prompt.hpp"
#include "base/utf8.hpp"
#include "config/agent_command.hpp"
#include "mcp_servers.hpp"
#include "pool/framing/contained.hpp"

namespace tavrel::pool {
namespace {

std::optional<std::string> process_getenv(const char* name) {
  // A null result means the variable is unset; the text is copied so the caller does not keep a
  // pointer into the environment.
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): start-up only
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> process_current_dir() {
  std::error_code error;
  // The error_code overload keeps an unreadable directory from throwing; callers receive nothing
  // instead.
  auto dir = std::filesystem::current_path(error);
  if (error) return std::nullopt;
  return dir;
}

// Start-up's first value: absent when unset or empty; an error for a path that may not serve.
expected<std::optional<std::string>, std::string> read_contained_root(
    const PromptContextInputs& inputs) {
  // An injected `getenv` replaces the process environment entirely, so the process environment is
  // not consulted when one is supplied.
  auto value = inputs.getenv ? inputs.getenv("TAVREL_ACP_CONTAINED_ROOT")
                             : process_getenv("TAVREL_ACP_CONTAINED_ROOT");
  // An empty value is treated exactly like an unset variable: no root, no error.
  if (!value || value->empty()) return std::optional<std::string>{};
  const std::filesystem::path root(*value);
  // A relative path is rejected before `check_contained_root` runs, so only absolute paths ever
  // reach that check.
  if (!root.is_absolute()) {
    return unexpected(std::string("TAVREL_ACP_CONTAINED_ROOT must be an absolute path"));
  }
  if (auto checked = check_contained_root(root); !checked) {
    return unexpected("TAVREL_ACP_CONTAINED_ROOT: " + checked.error());
  }
  return std::optional<std::string>(std::move(*value));
}

// The current directory as text, invalid characters replaced; "/" when it cannot be read.
std::string working_dir_text(const PromptContextInputs& inputs) {
  auto dir = inputs.current_dir ? inputs.current_dir() : process_current_dir();
  // An unreadable directory falls back to "/" rather than failing the build.
  if (!dir) return "/";
  // Invalid UTF-8 in the path is replaced so the text can be placed into a prompt.
  return base::sanitize_utf8(dir->string());
}

}  // namespace

PromptContext::PromptContext(relay::RestClient rest_client_in, ChannelInfoResolver channel_info_in,
                             nostr::Keys keys_in, conversation::Conversations conversations_in)
    : rest_client(std::move(rest_client_in)),
      channel_info(std::move(channel_info_in)),
      keys(std::move(keys_in)),
      conversations(std::move(conversations_in)) {}

expected<SharedPromptContext, std::string> build_prompt_context(const config::Config& config,
                                                                PromptContextInputs inputs) {
  auto contained_root = read_contained_root(inputs);
  // The root's error is returned before the resolver, conversations or context are created, so a
  // failure builds nothing.
  if (!contained_root) return unexpected(std::move(contained_root.error()));

  std::string working_dir = working_dir_text(inputs);
  ChannelInfoResolver resolver(inputs.channel_info_rest_client, inputs.discovered_channels);
  std::string identity = config::normalize_agent_command_identity(config.agent_command);
  // Saved conversations are keyed by the agent's public key, so every agent of the owner keeps
  // its own history whatever command runs it.
  auto conversations = conversation::Conversations::from_environment(
      config.keys.public_key().to_hex(), config.agent_env);

  // The keys are cloned from the configuration, and the resolver is built from the channel-info
  // client and the channels discovered earlier.
  auto context = std::make_shared<PromptContext>(std::move(inputs.rest_client),
                                                 std::move(resolver), config.keys.clone(),
                                                 std::move(conversations));
  PromptContext& c = *context;
  c.contained_root = std::move(*contained_root);
  c.mcp_servers = build_mcp_servers(config);
  c.process_grant = KeelbrookProcessGrant::from_config(config);
  c.initial_message = config.initial_message;
  // The three timings are stored as durations built from the configuration's whole seconds.
  c.idle_timeout = std::chrono::seconds(config.idle_timeout_secs);
  c.max_turn_duration = std::chrono::seconds(config.max_turn_duration_secs);
  c.turn_liveness_interval = std::chrono::seconds(config.turn_liveness_secs);
  c.dedup_mode = config.dedup;
  c.system_prompt = config.system_prompt;
  // With a managed provider the router from the inputs is dropped, and the same holds for the
  // reasoning policy below.
  if (!inputs.managed_provider) c.semantic_router = std::move(inputs.semantic_router);
  c.session_title = config.session_title;
  c.team_instructions = config.team_instructions;
  // `no_base_prompt` leaves the base prompt unset; otherwise a configured text wins over the
  // compiled prompt for the run-frame runtime.
  if (!config.no_base_prompt) {
    c.base_prompt = config.base_prompt
                        ? *config.base_prompt
                        : std::string(base_prompt::compiled(inputs.run_frame_runtime));
  }
  c.heartbeat_prompt = config.heartbeat_prompt;
  c.date_time_display = config.date_time;
  c.working_dir = std::move(working_dir);
  c.workspace_pulse = !config.no_workspace_pulse;
  c.context_message_limit = config.context_message_limit;
  c.max_turns_per_session = config.max_turns_per_session;
  c.managed_provider = inputs.managed_provider;
  if (!inputs.managed_provider) c.reasoning_policy = config.reasoning;
  // The owner comes from the inputs, not the configuration; text that does not parse as a key
  // leaves `owner_pubkey` unset.
  if (inputs.owner) {
    if (auto owner = nostr::PublicKey::from_hex(*inputs.owner)) c.owner_pubkey = *owner;
  }
  c.model_inherited = config.model_inherited;
  c.memory = config.memory;
  c.manager_from_broker = config.manager_from_broker;
  c.agent_identity = std::move(identity);
  c.relay_url = config.relay_url;
  c.run_progress = std::move(inputs.run_progress);
  c.permission_mode = config.permission_mode;
  // Any respond-to setting other than Anyone narrows the audience.
  c.agent_audience = config.respond_to != config::RespondTo::Anyone;
  return SharedPromptContext(std::move(context));
}

}  // namespace tavrel::pool
