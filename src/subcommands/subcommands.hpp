// The one-shot subcommands `tavrel-acp models`, `tavrel-acp auth-methods` and
// `tavrel-acp authenticate`: each starts one agent adapter, asks it one thing, prints the answer
// and ends. No relay, configuration record, logging or observer exists in these modes.
//
// Each `run_*` owns its agent client from the start to the end and shuts it down (killing its
// process group, or the adapter alone with `--inherit-process-group`) on every path before it
// returns; a client lost to an exception kills its group when it is dropped. The result is the
// process status: 0 on success; 1 after writing one "error: ..." line on the error stream, or
// after writing "Error: ..." for output that could not be encoded or written (the form in which
// the program reports a fatal error). The adapter's own diagnostics go to the program's standard
// error, as in the long-running mode.
//
// The time limits (10 seconds for the handshake and model discovery, 600 seconds for a login)
// and the output streams come in `SubcommandOptions`, so that tests can shorten the limits; the
// program always runs with the defaults. A limit is shown in messages as whole seconds ("10s").
#pragma once

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "acp/client.hpp"
#include "acp/error.hpp"
#include "base/expected.hpp"
#include "config/subcommands.hpp"
#include "runtime/runtime.hpp"

namespace tavrel {

// `models`: the handshake, the new session and the model switch together.
inline constexpr auto kModelDiscoveryLimit = std::chrono::seconds(10);
// `auth-methods` and `authenticate`: the handshake.
inline constexpr auto kAuthInitializeLimit = std::chrono::seconds(10);
// `authenticate`: the adapter-owned login.
inline constexpr auto kAuthLoginLimit = std::chrono::seconds(600);

struct SubcommandOptions {
  std::chrono::nanoseconds discovery_limit = kModelDiscoveryLimit;
  std::chrono::nanoseconds initialize_limit = kAuthInitializeLimit;
  std::chrono::nanoseconds login_limit = kAuthLoginLimit;
  acp::ClientOptions client;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// A limit as the error lines write it: whole seconds and "s" ("10s", "600s").
std::string limit_text(std::chrono::nanoseconds limit);

// The process status of a subcommand.
inline constexpr int kSubcommandSuccess = 0;
inline constexpr int kSubcommandFailure = 1;

// ---- models ----

// What the model discovery found out.
struct ModelDiscovery {
  nlohmann::json initialize;  // the handshake's answer
  nlohmann::json session;     // the new session's answer, updated by a model switch
  // The agent's default model, as the new session reported it (before any switch).
  std::optional<std::string> agent_default_model;
  // The requested model, when the agent does not offer it (and nothing was switched).
  std::optional<std::string> selected_model_unavailable;
};

// The handshake, a new session in `cwd` (no MCP servers, no session metadata; no prompt is ever
// sent) and, when `model` is given and the agent offers it, the switch to it. A switch the
// agent cannot make, or one whose answer reports configuration options with another current
// model, fails with the agent error -32602 "reasoning_effort_unavailable: ...". No time limit
// of its own.
runtime::awaitable<expected<ModelDiscovery, acp::AcpError>> discover_models(
    acp::AcpClient& client, std::string cwd, std::optional<std::string> model);

// Lists the models the adapter offers, after switching to `--model` when asked.
runtime::awaitable<int> run_models(config::ModelsArgs args, SubcommandOptions options = {});

// The text form: the agent line, a blank line, the model selectors among the session's
// configuration options, the session's model state, or a line saying there is neither.
std::string models_text(const ModelDiscovery& discovery);
// The JSON form: "agent", "agentDefaultModel", "selectedModelUnavailable", "stable" and
// "unstable".
nlohmann::json models_json(const ModelDiscovery& discovery);

// ---- auth-methods and authenticate ----

// Starts the adapter for a login conversation: the arguments normalised for the command, no
// extra environment, a clean environment (only the ordinary system keys of the allow-list), and
// a process group of its own unless `inherit_process_group`.
runtime::awaitable<expected<acp::AcpClient, acp::AcpError>> spawn_auth_client(
    config::AuthAgentArgs agent, bool inherit_process_group, acp::ClientOptions options = {});

// Prints the login methods the adapter advertises in its handshake.
runtime::awaitable<int> run_auth_methods(config::AuthMethodsArgs args,
                                         SubcommandOptions options = {});
// Runs the adapter's own login with an advertised method, showing the sign-in address (and
// code) it asks the user to open.
runtime::awaitable<int> run_authenticate(config::AuthenticateArgs args,
                                         SubcommandOptions options = {});

// The text form: "{id}\t{name}\n" per method ("unknown" without an id, the id without a name),
// or "No auth methods advertised.\n".
std::string auth_methods_text(const std::vector<nlohmann::json>& methods);
// The JSON form: {"methods": [...]}, the entries as the adapter sent them.
nlohmann::json auth_methods_json(const std::vector<nlohmann::json>& methods);

}  // namespace tavrel
