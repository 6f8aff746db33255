// The paced drain: releases what the rate-limit gate held back (deferred control
// subscriptions, parked channel REQs, failed resubscriptions, parked run-progress and observer
// frames), at most one send per pass and one pass per pacing interval (125 ms), so that the
// harness does not trip the relay's limit again the moment the gate opens. The same pass closes
// and logs the gate episode and reports observer frames lost to overflow.
//
// Runs inside the background task only, at the top of its loop; while a pass sends, the task
// reads nothing else. A failed send leaves its item parked (a channel REQ comes back no earlier
// than the drain penalty, 5 s); the pass never ends the task and never reconnects.
#pragma once

#include <cstddef>
#include <optional>

#include "relay/bg_context.hpp"
#include "relay/bg_state.hpp"
#include "ws_client/websocket.hpp"

namespace tavrel::relay {

// One pass. Updates `drain_deadline`: the pacing interval from now after a productive pass; the
// gate instant (or the pacing interval while the episode or parked frames wait) otherwise;
// unchanged when nothing is parked and no episode is open.
runtime::awaitable<void> drain_parked_work(ws_client::WebSocket& websocket, BgState& state,
                                           const RelayContext& context,
                                           std::optional<Instant>& drain_deadline);

// True when a pass could do anything at all: something is parked, a control subscription is
// pending, or the gate or its episode is still open. A pass without it changes nothing.
bool has_parked_work(const BgState& state);

// The steps of a pass, each sending at most `budget` items and returning how many it sent.
runtime::awaitable<std::size_t> drain_rate_limited_pending(ws_client::WebSocket& websocket,
                                                           BgState& state,
                                                           const RelayContext& context,
                                                           std::size_t budget);
runtime::awaitable<std::size_t> drain_resubscribe_retry(ws_client::WebSocket& websocket,
                                                        BgState& state, const RelayContext& context,
                                                        std::size_t budget);
runtime::awaitable<std::size_t> drain_gated_run_pending(ws_client::WebSocket& websocket,
                                                        BgState& state, const RelayContext& context,
                                                        std::size_t budget);
runtime::awaitable<std::size_t> drain_gated_observer_pending(ws_client::WebSocket& websocket,
                                                             BgState& state,
                                                             const RelayContext& context,
                                                             std::size_t budget);

}  // namespace tavrel::relay
