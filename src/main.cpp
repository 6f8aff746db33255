// Entry point of tavrel-acp.
//
// Order matters: the legacy environment names are copied before anything reads the environment
// and before any thread exists; a helper subcommand is recognised by the exact first argument
// before logging is set up; otherwise logging starts, the configuration is built (usage errors
// end the process with status 2, help with 0) and its summary is logged. The relay connection,
// the agents and the helper subcommands' work are not part of this build yet: the program says
// so on standard error and exits with status 1.
#include <cstdio>
#include <string>

#include "base/log.hpp"
#include "config/config.hpp"
#include "config/legacy_env.hpp"
#include "config/subcommands.hpp"

namespace {

int not_built(const char* what) {
  std::fprintf(stderr, "Error: %s is not available in this build yet\n", what);
  return 1;
}

// "Error: {error}" with its cause chain, as a fatal start-up error is reported.
int fatal(const tavrel::config::ConfigError& error) {
  std::string text = "Error: " + error.to_string() + "\n";
  if (auto cause = error.cause()) text += "\nCaused by:\n    " + *cause + "\n";
  std::fputs(text.c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  tavrel::config::propagate_legacy_env_vars();

  if (auto sub = tavrel::config::helper_subcommand(argc, argv)) {
    auto args = tavrel::config::helper_arguments(argc, argv);
    switch (*sub) {
      case tavrel::config::HelperSubcommand::Models:
        tavrel::config::ModelsArgs::parse_from(args);
        return not_built("the models subcommand");
      case tavrel::config::HelperSubcommand::AuthMethods:
        tavrel::config::AuthMethodsArgs::parse_from(args);
        return not_built("the auth-methods subcommand");
      case tavrel::config::HelperSubcommand::Authenticate:
        tavrel::config::AuthenticateArgs::parse_from(args);
        return not_built("the authenticate subcommand");
    }
  }

  tavrel::log::init_from_env();
  auto config = tavrel::config::Config::from_cli(argc, argv);
  if (!config) return fatal(config.error());
  LOG_INFO("tavrel_acp", "tavrel-acp starting: " + config->summary());
  return not_built("the long-running harness mode");
}
