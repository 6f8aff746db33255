// Arguments of the one-shot helper subcommands `tavrel-acp models`, `tavrel-acp auth-methods`
// and `tavrel-acp authenticate`.
//
// `helper_subcommand` recognises the word, which must be exactly the first argument after the
// program path. Each `parse_from` takes the process arguments without that word (the program
// path stays first and names the program in usage lines), parses them against the
// subcommand's own options and returns the record; a usage error ends the process with status 2
// and a help request with status 0. The `try_parse_from` forms return the parser's stop instead.
// Values stay as written: the caller passes the agent options through `normalize_agent_args`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "config/arg_parser.hpp"

namespace tavrel::config {

enum class HelperSubcommand { Models, AuthMethods, Authenticate };

// The subcommand named by argv[1], compared byte for byte.
std::optional<HelperSubcommand> helper_subcommand(int argc, char** argv);
// The process arguments without the one at position 1.
std::vector<std::string> helper_arguments(int argc, char** argv);

struct AuthAgentArgs {
  std::string agent_command;
  std::vector<std::string> agent_args;
};

struct ModelsArgs {
  AuthAgentArgs agent;
  bool json = false;
  std::optional<std::string> model;
  bool inherit_process_group = false;

  static cli::Command command();
  static ModelsArgs parse_from(const std::vector<std::string>& args);
  static expected<ModelsArgs, cli::ParseStop> try_parse_from(const std::vector<std::string>& args);
};

struct AuthMethodsArgs {
  AuthAgentArgs agent;
  bool json = false;
  bool inherit_process_group = false;

  static cli::Command command();
  static AuthMethodsArgs parse_from(const std::vector<std::string>& args);
  static expected<AuthMethodsArgs, cli::ParseStop> try_parse_from(
      const std::vector<std::string>& args);
};

struct AuthenticateArgs {
  AuthAgentArgs agent;
  std::string method_id;
  bool json_events = false;
  bool inherit_process_group = false;

  static cli::Command command();
  static AuthenticateArgs parse_from(const std::vector<std::string>& args);
  static expected<AuthenticateArgs, cli::ParseStop> try_parse_from(
      const std::vector<std::string>& args);
};

}  // namespace tavrel::config
