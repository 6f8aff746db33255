#include "runtime/signal.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/signal_set.hpp>

namespace tavrel::runtime {

namespace asio = boost::asio;

struct SignalWatcher::State : std::enable_shared_from_this<SignalWatcher::State> {
  State(Executor strand, UnboundedSender<int> tx) : signals(strand), sender(std::move(tx)) {}

  void arm() {
    signals.async_wait([self = shared_from_this()](boost::system::error_code ec, int number) {
      if (ec) return;  // cancelled: the watcher is gone
      (void)self->sender.send(number);
      self->arm();
    });
  }

  asio::signal_set signals;  // touched on its strand only
  UnboundedSender<int> sender;
};

SignalWatcher::SignalWatcher(Executor ex, std::initializer_list<int> signals)
    : SignalWatcher(std::move(ex), signals, unbounded_channel<int>()) {}

SignalWatcher::SignalWatcher(Executor ex, std::initializer_list<int> signals,
                             std::pair<UnboundedSender<int>, Receiver<int>> channel)
    : state_(std::make_shared<State>(new_task_strand(ex), std::move(channel.first))),
      received_(std::move(channel.second)) {
  // Registered here, on the caller's thread, so the signals are caught from the moment the
  // watcher exists; nothing else touches the set before `arm` runs on its strand.
  for (int number : signals) state_->signals.add(number);
  asio::dispatch(state_->signals.get_executor(), [state = state_] { state->arm(); });
}

SignalWatcher::~SignalWatcher() {
  asio::dispatch(state_->signals.get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->signals.clear(ignored);
    state->signals.cancel(ignored);
  });
}

std::optional<int> SignalWatcher::poll(PollContext& cx) {
  auto item = received_.poll(cx);
  if (item && *item) return **item;
  return std::nullopt;  // the channel never closes while the watcher exists
}

}  // namespace tavrel::runtime
