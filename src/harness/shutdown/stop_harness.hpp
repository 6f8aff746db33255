// The main task's last step: after the main loop has ended, takes what the loop owned out of the
// `Harness`, runs the shutdown sequence over it (shutdown.hpp) and gives the main task's result
// for the way the loop ended. The `Harness` is left without pool, respawn tasks or relay.
#pragma once

#include "base/expected.hpp"
#include "harness/loop/main_loop.hpp"
#include "harness/shutdown/shutdown.hpp"
#include "harness/startup/entry.hpp"
#include "harness/startup/harness_main.hpp"

namespace tavrel {

// Moves the loop's state that the stop needs out of `harness`.
ShutdownPieces take_shutdown_pieces(Harness& harness);

runtime::awaitable<expected<void, FatalError>> stop_harness(Harness& harness, LoopExit exit,
                                                            ShutdownLimits limits);

}  // namespace tavrel
