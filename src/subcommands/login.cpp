// `auth-methods` and `authenticate`: the adapter's login methods and its own login.
#include <utility>

#include "authenticate.hpp"
#include "base/json_member.hpp"
#include "config/agent_command.hpp"
#include "runtime/time.hpp"
#include "subcommands/interrupt.hpp"
#include "subcommands/output.hpp"
#include "subcommands/subcommands.hpp"

namespace tavrel {

namespace {

using nlohmann::json;
namespace output = subcommand_output;

// Shown before an adapter-owned login starts, with JSON events.
constexpr std::string_view kWaitingForAuthorization = "Waiting for authorization\u2026";

// Scans the advertised methods in order and stops at the first entry whose "id" member is text
// equal to `method_id`. Entries with no "id", or a non-text one, are skipped, and an empty list
// gives false.
bool advertises(const std::vector<json>& methods, const std::string& method_id) {
  for (const auto& method : methods) {
    const std::string* id = base::json_text_member(method, "id");
    if (id != nullptr && *id == method_id) return true;
  }
  return false;
}

}  // namespace

// `duration_cast` truncates toward zero, so only whole seconds are shown: 10 s gives "10s", 2600
// ms gives "2s", and anything under a second gives "0s".
std::string limit_text(std::chrono::nanoseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
}

// Uses one line per method, in the adapter's order. For example, {"id":"oauth"} with no name
// prints "oauth\toauth", and an entry with neither member prints "unknown\tunknown".
std::string auth_methods_text(const std::vector<json>& methods) {
  if (methods.empty()) return "No auth methods advertised.\n";
  std::string text;
  for (const auto& method : methods) {
    const std::string* id = base::json_text_member(method, "id");
    const std::string* name = base::json_text_member(method, "name");
    const std::string shown_id = id != nullptr ? *id : "unknown";
    text += shown_id + "\t" + (name != nullptr ? *name : shown_id) + "\n";
  }
  return text;
}

// An empty list still produces the object, as {"methods": []}.
json auth_methods_json(const std::vector<json>& methods) {
  return json{{"methods", json(methods)}};
}

// The arguments are normalised from `agent.agent_command` before that command is moved into the
// spawn call. The fifth argument is the negation of `inherit_process_group`.
runtime::awaitable<expected<acp::AcpClient, acp::AcpError>> spawn_auth_client(
    config::AuthAgentArgs agent, bool inherit_process_group, acp::ClientOptions options) {
  auto args = config::normalize_agent_args(agent.agent_command, std::move(agent.agent_args));
  co_return co_await acp::AcpClient::spawn_with_process_group(
      std::move(agent.agent_command), std::move(args), {}, false, !inherit_process_group, true,
      options);
}

namespace {

// An adapter started for a login conversation (kept in the subcommand's slot), after its
// handshake.
struct InitializedAgent {
  // Refers to the client stored in the AgentSlot, so it stays valid only while the slot keeps that
  // client.
  acp::AcpClient& client;
  json initialize;  // the handshake's answer
};

// Starts the adapter and runs its handshake within the initialize limit. On a failure the
// adapter is shut down and the error line written, and the result is the process status; the
// time-out line names `timed_out` ("agent", "agent initialize").
runtime::awaitable<expected<InitializedAgent, int>> start_and_initialize(
    config::AuthAgentArgs agent, bool inherit_process_group, SubcommandOptions options,
    std::string timed_out, AgentSlot* slot) {
  // On a spawn failure nothing has been put in the slot, so there is nothing to shut down before
  // reporting.
  auto spawned =
      co_await spawn_auth_client(std::move(agent), inherit_process_group, options.client);
  if (!spawned) {
    co_return unexpected(
        output::error_line(options.err, "failed to spawn agent: " + spawned.error().to_string()));
  }
  // `emplace` returns the stored client. All later calls go through this pointer, never through
  // the moved-from `spawned`.
  acp::AcpClient* client = &slot->emplace(std::move(*spawned));
  auto handshake = client->initialize();
  // The result has two layers. The outer one is empty when the limit ran out, and the inner one is
  // the handshake's own success or error.
  auto initialized = co_await runtime::with_timeout(options.initialize_limit, std::move(handshake));
  if (!initialized) {
    co_await client->shutdown();
    co_return unexpected(output::error_line(
        options.err,
        std::string(timed_out) + " timed out (" + limit_text(options.initialize_limit) + ")"));
  }
  if (!*initialized) {
    co_await client->shutdown();
    co_return unexpected(output::error_line(
        options.err, "agent initialize failed: " + initialized->error().to_string()));
  }
  // Moves the handshake answer out of both layers of the result.
  co_return InitializedAgent{*client, std::move(**initialized)};
}

// Shuts the adapter down straight after the handshake, before printing. Only the handshake's
// answer is needed to list the methods.
runtime::awaitable<int> auth_methods_body(config::AuthMethodsArgs args, SubcommandOptions options,
                                          AgentSlot* slot) {
  auto started = co_await start_and_initialize(std::move(args.agent), args.inherit_process_group,
                                               options, "agent", slot);
  // The error line has already been written, and the value is the process status.
  if (!started) co_return started.error();
  co_await started->client.shutdown();

  const auto methods = extract_auth_methods(started->initialize);
  if (!args.json) {
    co_return output::finish_with_output(options.out, options.err, auth_methods_text(methods));
  }
  auto text = output::pretty_json(auth_methods_json(methods));
  // A value that cannot be encoded is reported in the fatal "Error:" form, not as an "error:"
  // line.
  if (!text) co_return output::fatal(options.err, text.error());
  co_return output::finish_with_output(options.out, options.err, *text);
}

runtime::awaitable<int> authenticate_body(config::AuthenticateArgs args,
                                          SubcommandOptions options, AgentSlot* slot) {
  auto started = co_await start_and_initialize(std::move(args.agent), args.inherit_process_group,
                                               options, "agent initialize", slot);
  if (!started) co_return started.error();
  acp::AcpClient& client = started->client;
  // The id must match exactly. An unadvertised method is refused before any login request is sent.
  if (!advertises(extract_auth_methods(started->initialize), args.method_id)) {
    co_await client.shutdown();
    co_return output::error_line(
        options.err, "auth method '" + args.method_id + "' is not advertised by this adapter");
  }

  // The waiting event is written before the login starts, so a reader of the events sees it first.
  // If it cannot be written, the adapter is shut down without attempting the login.
  if (args.json_events) {
    auto announced =
        emit_authenticate_event(LoginProgress{std::string(kWaitingForAuthorization)}, options.out);
    if (!announced) {
      co_await client.shutdown();
      co_return output::fatal(options.err, announced.error());
    }
  }
  // The presenter chooses between JSON events and text for the sign-in address, following
  // `args.json_events`.
  auto login = client.authenticate_with_url_elicitation(
      args.method_id, authenticate_presenter(args.json_events, options.out));
  auto logged_in = co_await runtime::with_timeout(options.login_limit, std::move(login));
  // Shuts down before the outcome is examined, so the time-out, failure and success paths each
  // shut the adapter down exactly once.
  co_await client.shutdown();
  if (!logged_in) {
    co_return output::error_line(
        options.err, "authenticate timed out (" + limit_text(options.login_limit) + ")");
  }
  if (!*logged_in) {
    co_return output::error_line(options.err,
                                 "authenticate failed: " + logged_in->error().to_string());
  }
  co_return kSubcommandSuccess;
}

}  // namespace

// The body takes the AgentSlot that `run_body_interruptible` supplies, and stores its client
// there.
runtime::awaitable<int> run_auth_methods(config::AuthMethodsArgs args, SubcommandOptions options) {
  return run_body_interruptible<config::AuthMethodsArgs>(auth_methods_body, std::move(args),
                                                         std::move(options));
}

runtime::awaitable<int> run_authenticate(config::AuthenticateArgs args, SubcommandOptions options) {
  return run_body_interruptible<config::AuthenticateArgs>(authenticate_body, std::move(args),
                                                          std::move(options));
}

}  // namespace tavrel
