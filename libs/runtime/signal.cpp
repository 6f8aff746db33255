#include "runtime/signal.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>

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

namespace {

sigset_t signal_set_of(std::initializer_list<int> signals) {
  sigset_t set;
  ::sigemptyset(&set);
  for (int number : signals) ::sigaddset(&set, number);
  return set;
}

std::error_code change_mask(int how, std::initializer_list<int> signals) {
  const sigset_t set = signal_set_of(signals);
  const int rc = ::pthread_sigmask(how, &set, nullptr);
  return rc == 0 ? std::error_code{} : std::error_code(rc, std::system_category());
}

}  // namespace

std::error_code block_signals(std::initializer_list<int> signals) {
  return change_mask(SIG_BLOCK, signals);
}

std::error_code unblock_signals(std::initializer_list<int> signals) {
  return change_mask(SIG_UNBLOCK, signals);
}

// The signals are read from a signal descriptor: reading it takes a pending blocked signal, so
// nothing is ever delivered by default action and nothing is lost before the first read.
struct HeldSignalWatcher::State : std::enable_shared_from_this<HeldSignalWatcher::State> {
  State(Executor strand, int fd, UnboundedSender<int> tx)
      : descriptor(strand, fd), sender(std::move(tx)) {}

  void arm() {
    descriptor.async_read_some(
        asio::buffer(buffer),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t size) {
          // Cancelled (the watcher is gone) or failed: nothing more can come.
          if (ec) return;
          for (std::size_t i = 0; i < size / sizeof(signalfd_siginfo); ++i) {
            (void)self->sender.send(static_cast<int>(self->buffer[i].ssi_signo));
          }
          self->arm();
        });
  }

  asio::posix::stream_descriptor descriptor;  // touched on its strand only
  std::array<signalfd_siginfo, 4> buffer{};
  UnboundedSender<int> sender;
};

HeldSignalWatcher::HeldSignalWatcher(Executor ex, std::initializer_list<int> signals)
    : HeldSignalWatcher(std::move(ex), signals, unbounded_channel<int>()) {}

HeldSignalWatcher::HeldSignalWatcher(Executor ex, std::initializer_list<int> signals,
                                     std::pair<UnboundedSender<int>, Receiver<int>> channel)
    : received_(std::move(channel.second)) {
  const sigset_t set = signal_set_of(signals);
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "signalfd");
  try {
    state_ = std::make_shared<State>(new_task_strand(ex), fd, std::move(channel.first));
  } catch (...) {
    ::close(fd);  // the descriptor object never took it
    throw;
  }
  asio::dispatch(state_->descriptor.get_executor(), [state = state_] { state->arm(); });
}

HeldSignalWatcher::~HeldSignalWatcher() {
  asio::dispatch(state_->descriptor.get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->descriptor.close(ignored);
  });
}

std::optional<int> HeldSignalWatcher::poll(PollContext& cx) {
  auto item = received_.poll(cx);
  if (item && *item) return **item;
  return std::nullopt;  // the channel never closes while the watcher exists
}

}  // namespace tavrel::runtime
