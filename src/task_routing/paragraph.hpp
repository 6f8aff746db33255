// The "[Task routing]" paragraph that opens a turn's prompt when hosted task routing is on: a
// short advisory plan chosen from fixed sentences by the route (what the message asks, which
// material to read, which tools to use, how far to go), lines that point the agent at quoted
// messages, and, for a post that names nobody, how to treat a room post. Pure.
#pragma once

#include <optional>
#include <string>

#include "keelbrook_protocol/task_routing.hpp"
#include "queue/batch.hpp"

namespace tavrel::task_routing {

// `route`: the router's answer, absent when none could be had (then the general paragraph);
// only its ask, material, surface and outcome are read. `addressed`: the value of the router
// input built for the batch. The text has no closing line feed.
std::string prompt_addressed(const std::optional<keelbrook::task_routing::TaskRoute>& route,
                             const queue::FlushBatch& batch,
                             std::optional<keelbrook::task_routing::Addressed> addressed);

}  // namespace tavrel::task_routing
