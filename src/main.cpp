// Entry point of tavrel-acp.
//
// Order matters: the legacy environment names are copied before anything reads the environment
// and before any thread exists; a helper subcommand is recognised by the exact first argument
// and runs to its end on a runtime of its own, before logging is set up, and its status is the
// process's; otherwise the stop signals are held blocked while this is still the only thread (so
// that no thread the process starts takes one by its default effect; the harness reads them),
// logging starts, the configuration is built (usage errors end the process with status 2, help
// with 0) and the long-running mode runs until it is told to stop; a fatal error is printed as
// "Error: ..." and ends the process with status 1.
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "config/config.hpp"
#include "config/legacy_env.hpp"
#include "config/subcommands.hpp"
#include "harness/startup/entry.hpp"
#include "runtime/runtime.hpp"
#include "subcommands/subcommands.hpp"

namespace {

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

  tavrel::hold_stop_signals();
  tavrel::log::init_from_env();
  auto config = tavrel::config::Config::from_cli(argc, argv);
  if (!config) return tavrel::exit_with(tavrel::configuration_error(config.error()));
  return tavrel::exit_with(tavrel::run(std::move(*config)));
}
