// The shutdown signal: one watch channel that the signal watchers, the owner's shutdown command
// and the inactivity bound fire, and that the main loop, the pool start's handshake wait and
// the lazy pool's wake tasks watch. Firing it more than once is harmless; a receiver also
// counts the last sender's going as the signal.
#pragma once

#include <utility>

#include "runtime/watch.hpp"

namespace tavrel {

using ShutdownSender = runtime::WatchSender<bool>;
using ShutdownReceiver = runtime::WatchReceiver<bool>;

inline std::pair<ShutdownSender, ShutdownReceiver> shutdown_signal() {
  return runtime::watch<bool>(false);
}

// Fires the signal (whether or not anyone watches yet).
inline void fire_shutdown(ShutdownSender& sender) { sender.send_replace(true); }

}  // namespace tavrel
