// The relay background task: the one task that owns the relay websocket once the first
// connection is authenticated. It reads every frame the relay sends, carries out the commands the
// harness queues, keeps the connection alive with pings (every 30 s; a ping unanswered for more
// than 10 s marks it dead), re-establishes a lost connection on its own, and releases parked
// work through the paced drain. The background state lives here and nowhere else.
//
// Each loop pass waits once on four sources, examined in a fresh random order so that none has
// priority: the websocket, the command channel, the ping interval and the drain's wake-up. A text
// frame is handled together with the text frames already waiting behind it: their events' ids
// and signatures are checked in parallel first (frame_check.hpp), then every frame is handled in
// arrival order. When the connection is lost the empty item is offered to the event channel
// (without waiting) and the reconnection stages run.
//
// The task ends on a Shutdown command or when every command sender is gone, also in the middle
// of a reconnection, or when it is aborted: however it ends, it then sends a close frame (once,
// under the close limit, as a clean-up step that an abort does not cut) on the websocket it
// holds, when that connection is still live, and drops both output channels, which the main
// loop sees as their end.
#pragma once

#include "relay/bg_context.hpp"
#include "relay/commands.hpp"
#include "relay/connection.hpp"

namespace tavrel::relay {

// The task body. `connection` is the first authenticated connection with its handshake buffer.
runtime::awaitable<void> run_background_task(RelayContext context,
                                             AuthenticatedConnection connection,
                                             CommandReceiver commands, Outlets outlets);

}  // namespace tavrel::relay
