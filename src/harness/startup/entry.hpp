// The process entry of the long-running mode and the fatal error of a failed start-up.
//
// `run` builds the multi-threaded runtime, runs the harness main task on it to completion and
// returns its result; `exit_with` turns that result into the process's: nothing printed and
// status 0 for success, "Error: " with the error's text and its chain of causes on standard
// error and status 1 for a fatal error. The legacy environment names are copied, and the helper
// subcommands recognised, by the program's `main` before any of this.
//
// The stop signals never have their default effect in the long-running mode: `main` holds them
// blocked before any thread exists (`hold_stop_signals`), and the harness main task reads them
// from its start (harness_main.hpp), so a signal never ends the process while agent processes
// run. Setup mode starts no agent: `run` gives the signals their default effect back before its
// runtime starts, and a signal ends it at once.
#pragma once

#include <csignal>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "config/config.hpp"
#include "relay/relay_error.hpp"

namespace tavrel {

// A fatal start-up error: its text, then the texts of its causes, outermost first.
struct FatalError {
  std::string text;
  std::vector<std::string> causes;

  // "Error: {text}\n", and for causes "\nCaused by:\n    {cause}\n" (numbered "    0: " ...
  // when there are several).
  std::string report() const;
};

// "configuration error: {}" with the configuration error's text and its cause.
FatalError configuration_error(const config::ConfigError& error);

// "{step}: {}" with the relay error's text; a connection attempt that ended by its time limit
// also names that as the cause, since its text only says the connection closed.
FatalError relay_fatal(std::string_view step, const relay::RelayError& error);

// Interrupt, terminate and hang-up.
inline constexpr std::initializer_list<int> kStopSignals{SIGINT, SIGTERM, SIGHUP};

// Blocks the stop signals for the whole process; called with no other thread in it. Deliveries
// then wait, pending, until the harness main task reads them.
void hold_stop_signals();

// Runs the harness main task for the configuration on a fresh multi-threaded runtime, or the
// setup listener in its place when `TAVREL_ACP_SETUP_PAYLOAD` holds a payload (a malformed one
// is the fatal error "setup payload error: {}").
expected<void, FatalError> run(config::Config config);

// Prints a fatal error on standard error; the process status.
int exit_with(const expected<void, FatalError>& result);
int exit_with(const FatalError& error);

}  // namespace tavrel
