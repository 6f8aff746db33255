/*
 * Builds one cli::Command per helper subcommand from the two shared agent options plus its own
 * flags, runs the parser over an argument list whose first element is the program path, and copies
 * the matched values into the plain argument records. helper_subcommand picks the subcommand from
 * argv[1] and helper_arguments drops that word, so the parser never sees it. Each try_parse_from
 * rebuilds its command on every call; each parse_from passes a parse stop to cli::finish instead
 * of returning it.
 */
#include "config/subcommands.hpp"

namespace tavrel::config {
namespace {

using cli::Action;
using cli::OptionSpec;

// Every helper subcommand starts with these two options, each with an environment variable and a
// default: agent_command falls back to "goose", and agent_args, an appending option with ',' as
// delimiter, to "acp".
std::vector<OptionSpec> agent_options() {
  OptionSpec command;
  command.id = "agent_command";
  command.env = "TAVREL_ACP_AGENT_COMMAND";
  command.defaults = {"goose"};
  command.help = R"(Agent binary to spawn (e.g. "goose", "claude-agent-acp", "codex-acp"))";
  OptionSpec args;
  args.id = "agent_args";
  args.env = "TAVREL_ACP_AGENT_ARGS";
  args.action = Action::kAppend;
  args.delimiter = ',';
  args.defaults = {"acp"};
  args.help = "Arguments passed to the agent binary";
  return {std::move(command), std::move(args)};
}

// Boolean switches; `hidden` goes straight into the spec and is set only for
// inherit_process_group.
OptionSpec flag(std::string id, std::string help, bool hidden = false) {
  OptionSpec s;
  s.id = std::move(id);
  s.action = Action::kFlag;
  s.kind = cli::ValueKind::kBool;
  s.help = std::move(help);
  s.hidden = hidden;
  return s;
}

// Options keep their order, the agent pair first and then `extra` as given; capture_env is called
// only once the list is complete.
cli::Command make_command(std::string name, std::string about, std::vector<OptionSpec> extra) {
  cli::Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.options = agent_options();
  for (auto& o : extra) c.options.push_back(std::move(o));
  c.capture_env();
  return c;
}

// Only the first agent_command value is used, and a missing or valueless one leaves an empty
// string; agent_args keeps every value in order.
AuthAgentArgs read_agent(const cli::Matches& m) {
  AuthAgentArgs a;
  if (const auto* c = m.get("agent_command"); c && !c->values.empty())
    a.agent_command = c->values.front();
  if (const auto* v = m.get("agent_args")) a.agent_args = v->values;
  return a;
}

// True only when the first value is exactly "true"; an absent option, one without values or any
// other text reads as false.
bool read_flag(const cli::Matches& m, std::string_view id) {
  const auto* v = m.get(id);
  return v && !v->values.empty() && v->values.front() == "true";
}

// The first value, or nullopt when the option is absent or has no values.
std::optional<std::string> read_text(const cli::Matches& m, std::string_view id) {
  const auto* v = m.get(id);
  if (!v || v->values.empty()) return std::nullopt;
  return v->values.front();
}

// Parses the list whose first element is the program path.
expected<cli::Matches, cli::ParseStop> run(const cli::Command& command,
                                           const std::vector<std::string>& args) {
  // An empty list gives program_name a null pointer and so the "tavrel-acp" fallback.
  std::string program =
      cli::program_name(args.empty() ? nullptr : args.front().c_str(), "tavrel-acp");
  // The empty case starts at end(), so begin() + 1 is never formed on an empty vector; otherwise
  // the program path is dropped and only options reach cli::parse.
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  return cli::parse(command, rest, program);
}

// A stop goes to cli::finish, which the header describes as ending the process with status 2 or 0;
// a parsed value is moved out.
template <class T>
T or_finish(expected<T, cli::ParseStop> parsed) {
  if (!parsed) cli::finish(parsed.error());
  return std::move(*parsed);
}

}  // namespace

// Fewer than two arguments or a null argv[1] names no subcommand; the match is exact, so "Models"
// or "models=x" are not recognised.
std::optional<HelperSubcommand> helper_subcommand(int argc, char** argv) {
  if (argc < 2 || !argv[1]) return std::nullopt;
  std::string_view word = argv[1];
  if (word == "models") return HelperSubcommand::Models;
  if (word == "auth-methods") return HelperSubcommand::AuthMethods;
  if (word == "authenticate") return HelperSubcommand::Authenticate;
  return std::nullopt;
}

// Keeps argv[0] and everything after argv[1], e.g. {"tavrel-acp", "models", "--json"} becomes
// {"tavrel-acp", "--json"}; with argc 1 only argv[0] is returned.
std::vector<std::string> helper_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) {
    if (i != 1) out.emplace_back(argv[i]);
  }
  return out;
}

// `model` takes a value, unlike the flags; inherit_process_group is the hidden one.
cli::Command ModelsArgs::command() {
  OptionSpec model;
  model.id = "model";
  model.help =
      "Select this model before returning its current session capabilities. No prompt is sent "
      "during discovery";
  cli::Command c = make_command(
      "tavrel-acp models", "Query available models from the configured agent",
      {flag("json", "Output structured JSON instead of human-readable text"), std::move(model),
       flag("inherit_process_group",
            "Keep discovery descendants inside the desktop-owned helper group", true)});
  c.long_about =
      "CLI args for `tavrel-acp models` — query available models from an agent.\n\nThis is a "
      "standalone `Parser` (not a subcommand variant) because the `models` path must bypass "
      "`Config::from_cli()` entirely — no relay, no private key, no harness setup.";
  return c;
}

expected<ModelsArgs, cli::ParseStop> ModelsArgs::try_parse_from(
    const std::vector<std::string>& args) {
  auto m = run(command(), args);
  if (!m) return unexpected(std::move(m).error());
  ModelsArgs out;
  out.agent = read_agent(*m);
  out.json = read_flag(*m, "json");
  out.model = read_text(*m, "model");
  out.inherit_process_group = read_flag(*m, "inherit_process_group");
  return out;
}

// Same parse, but a usage error or help request goes to cli::finish through or_finish.
ModelsArgs ModelsArgs::parse_from(const std::vector<std::string>& args) {
  return or_finish(try_parse_from(args));
}

cli::Command AuthMethodsArgs::command() {
  return make_command(
      "tavrel-acp auth-methods", "Query adapter-advertised ACP authentication methods",
      {flag("json", "Output structured JSON instead of human-readable text"),
       flag("inherit_process_group",
            "Keep the adapter in the invoking helper's process group. The desktop uses this hidden "
            "flag so cancelling its group also terminates adapter descendants; standalone CLI use "
            "keeps the adapter-owned group",
            true)});
}

expected<AuthMethodsArgs, cli::ParseStop> AuthMethodsArgs::try_parse_from(
    const std::vector<std::string>& args) {
  auto m = run(command(), args);
  if (!m) return unexpected(std::move(m).error());
  AuthMethodsArgs out;
  out.agent = read_agent(*m);
  out.json = read_flag(*m, "json");
  out.inherit_process_group = read_flag(*m, "inherit_process_group");
  return out;
}

AuthMethodsArgs AuthMethodsArgs::parse_from(const std::vector<std::string>& args) {
  return or_finish(try_parse_from(args));
}

cli::Command AuthenticateArgs::command() {
  OptionSpec method;
  method.id = "method_id";
  // Because method_id is required the parser stops without it, so the value_or("") below is only a
  // fallback for a result without a value.
  method.required = true;
  method.help = "Adapter-advertised auth method id to invoke";
  return make_command(
      "tavrel-acp authenticate", "Start an adapter-owned ACP authentication flow",
      {std::move(method),
       flag("json_events",
            "Emit bounded, user-presentable authentication events as NDJSON on stdout. This is "
            "consumed by the desktop app; ACP protocol traffic stays on the adapter child's "
            "private stdio pipes"),
       flag("inherit_process_group",
            "Keep the adapter in the invoking helper's process group. The desktop owns that outer "
            "tree; standalone CLI authentication defaults to an adapter-owned group so shutdown "
            "can reap login descendants itself",
            true)});
}

expected<AuthenticateArgs, cli::ParseStop> AuthenticateArgs::try_parse_from(
    const std::vector<std::string>& args) {
  auto m = run(command(), args);
  if (!m) return unexpected(std::move(m).error());
  AuthenticateArgs out;
  out.agent = read_agent(*m);
  out.method_id = read_text(*m, "method_id").value_or("");
  out.json_events = read_flag(*m, "json_events");
  out.inherit_process_group = read_flag(*m, "inherit_process_group");
  return out;
}

AuthenticateArgs AuthenticateArgs::parse_from(const std::vector<std::string>& args) {
  return or_finish(try_parse_from(args));
}

}  // namespace tavrel::config
