// Watching process signals (interrupt, terminate, hang-up) from tasks.
//
// Two ways, for two kinds of program start:
//
// `SignalWatcher` takes signals that keep their default effect until it exists: while it exists
// the signals it watches lose that effect, and destroying it gives the effect back once no other
// watcher holds them. Between the runtime's start and the watcher's creation a signal still acts
// by default, so it suits a program that has nothing to clean up before it watches.
//
// `HeldSignalWatcher` takes signals that the process holds blocked from its entry
// (`block_signals`, called by `main` before any thread exists, so every thread the process ever
// starts inherits the block): a blocked signal has no effect at all and stays pending until a
// watcher takes it, so no delivery is lost and none ends the process, whenever it comes. Child
// processes start with an empty signal mask (process.hpp), so the block never reaches them.
//
// Each delivery becomes one item (the signal number) that `recv` or a `Select` takes. A watcher
// is a pollable source (poll.hpp) owned by one task. Construction fails by throwing
// std::system_error (the operating system refused the registration).
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <system_error>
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

// Blocks (or unblocks) the signals for the calling thread and every thread it starts from then
// on. Called with no other thread in the process, it covers the whole process; unblocking then
// gives a pending signal its default effect at once.
std::error_code block_signals(std::initializer_list<int> signals);
std::error_code unblock_signals(std::initializer_list<int> signals);

// Takes the deliveries of signals the whole process holds blocked (see above): those pending
// when it is made, then every later one. While no watcher exists the signals stay pending.
class HeldSignalWatcher {
 public:
  HeldSignalWatcher(Executor ex, std::initializer_list<int> signals);
  ~HeldSignalWatcher();
  HeldSignalWatcher(const HeldSignalWatcher&) = delete;
  HeldSignalWatcher& operator=(const HeldSignalWatcher&) = delete;

  // The number of the next signal delivered.
  awaitable<int> recv() { return next(*this); }
  std::optional<int> poll(PollContext& cx);

 private:
  HeldSignalWatcher(Executor ex, std::initializer_list<int> signals,
                    std::pair<UnboundedSender<int>, Receiver<int>> channel);

  struct State;
  std::shared_ptr<State> state_;
  Receiver<int> received_;
};

}  // namespace tavrel::runtime
