/*
 * Turns a fatal start-up error into the text printed on standard error and a process status. It
 * also runs either the setup listener or the harness main task to completion on a fresh runtime,
 * choosing by whether the environment holds a setup payload.
 */
#include "harness/startup/entry.hpp"

#include <cstdio>
#include <utility>

#include "base/log.hpp"
#include "harness/slots/agent_start.hpp"
#include "harness/startup/harness_main.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "setup_mode/listener.hpp"
#include "setup_mode/payload.hpp"

namespace tavrel {

std::string FatalError::report() const {
  std::string text = "Error: " + this->text + "\n";
  // One cause is printed unnumbered; several are numbered from 0 under one "Caused by:" heading,
  // so causes "a" and "b" give "    0: a" and "    1: b".
  if (causes.size() == 1) {
    text += "\nCaused by:\n    " + causes.front() + "\n";
  } else if (!causes.empty()) {
    text += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      text += "    " + std::to_string(i) + ": " + causes[i] + "\n";
    }
  }
  return text;
}

FatalError configuration_error(const config::ConfigError& error) {
  FatalError fatal{"configuration error: " + error.to_string(), {}};
  // Only the configuration error's own cause, when it has one, becomes the single listed cause.
  if (auto cause = error.cause()) fatal.causes.push_back(*cause);
  return fatal;
}

FatalError relay_fatal(std::string_view step, const relay::RelayError& error) {
  FatalError fatal{std::string(step) + ": " + error.to_string(), {}};
  if (error.timed_out()) {
    fatal.causes.push_back(
        "the connection attempt timed out: the relay did not open the websocket in time");
  }
  return fatal;
}

void hold_stop_signals() {
  // Cannot fail for a valid set of signals.
  (void)runtime::block_signals(kStopSignals);
}

expected<void, FatalError> run(config::Config config) {
  // A setup payload replaces the whole normal start-up: no agents, no signal watchers, and the
  // signals keep their default effect (released here, while this is the only thread).
  auto setup = setup_mode::SetupPayload::from_env();
  // A malformed payload fails before any runtime exists; with no payload the inner optional is
  // empty and the normal start-up follows.
  if (!setup) return unexpected(FatalError{"setup payload error: " + setup.error(), {}});
  if (*setup) (void)runtime::unblock_signals(kStopSignals);
  runtime::Runtime runtime;
  if (*setup) {
    LOG_INFO(kHarnessLogTarget, "tavrel-acp: setup payload present, entering setup-listener mode");
    return runtime.block_on(setup_mode::run_setup_listener(std::move(config), std::move(**setup)));
  }
  return runtime.block_on(harness_main(std::move(config), HarnessOptions{}));
}

int exit_with(const FatalError& error) {
  const std::string text = error.report();
  std::fputs(text.c_str(), stderr);
  return 1;
}

int exit_with(const expected<void, FatalError>& result) {
  return result ? 0 : exit_with(result.error());
}

}  // namespace tavrel
