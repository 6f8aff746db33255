// Watching process signals (interrupt, terminate) from tasks.
//
// While a `SignalWatcher` exists, the signals it watches no longer have their default effect;
// each delivery becomes one item (the signal number) that `recv` or a `Select` takes. The
// watcher is a pollable source (poll.hpp) owned by one task; destroying it gives the signals
// their default effect back once no other watcher holds them.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/poll.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::runtime {

class SignalWatcher {
 public:
  SignalWatcher(Executor ex, std::initializer_list<int> signals);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // The number of the next signal delivered.
  awaitable<int> recv() { return next(*this); }
  std::optional<int> poll(PollContext& cx);

 private:
  SignalWatcher(Executor ex, std::initializer_list<int> signals,
                std::pair<UnboundedSender<int>, Receiver<int>> channel);

  struct State;
  std::shared_ptr<State> state_;
  Receiver<int> received_;
};

}  // namespace tavrel::runtime
