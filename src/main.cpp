// Entry point of tavrel-acp.
//
// Order matters: the legacy environment names are copied before anything reads the environment
// and before any thread exists; a helper subcommand is recognised by the exact first argument
// and runs to its end on a runtime of its own, before logging is set up, and its status is the
// process's; otherwise logging starts, the configuration is built (usage errors end the process
// with status 2, help with 0) and its summary is logged. The relay connection and the agents of
// the long-running mode are not part of this build yet: the program says so on standard error
// and exits with status 1.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "config/config.hpp"
#include "config/legacy_env.hpp"
#include "config/subcommands.hpp"
#include "runtime/runtime.hpp"
#include "subcommands/subcommands.hpp"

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

// Options are parsed before the runtime exists: a usage error ends the process on the spot.
int run_helper(tavrel::config::HelperSubcommand subcommand, const std::vector<std::string>& args) {
  using tavrel::config::HelperSubcommand;
  switch (subcommand) {
    case HelperSubcommand::Models: {
      auto parsed = tavrel::config::ModelsArgs::parse_from(args);
      tavrel::runtime::Runtime runtime;
      return runtime.block_on(tavrel::run_models(std::move(parsed)));
    }
    case HelperSubcommand::AuthMethods: {
      auto parsed = tavrel::config::AuthMethodsArgs::parse_from(args);
      tavrel::runtime::Runtime runtime;
      return runtime.block_on(tavrel::run_auth_methods(std::move(parsed)));
    }
    case HelperSubcommand::Authenticate: {
      auto parsed = tavrel::config::AuthenticateArgs::parse_from(args);
      tavrel::runtime::Runtime runtime;
      return runtime.block_on(tavrel::run_authenticate(std::move(parsed)));
    }
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  tavrel::config::propagate_legacy_env_vars();

  if (auto sub = tavrel::config::helper_subcommand(argc, argv)) {
    return run_helper(*sub, tavrel::config::helper_arguments(argc, argv));
  }

  tavrel::log::init_from_env();
  auto config = tavrel::config::Config::from_cli(argc, argv);
  if (!config) return fatal(config.error());
  LOG_INFO("tavrel_acp", "tavrel-acp starting: " + config->summary());
  return not_built("the long-running harness mode");
}
