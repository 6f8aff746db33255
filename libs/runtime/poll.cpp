#include "runtime/poll.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>

#include "runtime/runtime.hpp"

namespace tavrel::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

namespace {
thread_local int budget = kCooperativeBudget;
}  // namespace

bool consume_budget() noexcept {
  if (--budget > 0) return false;
  budget = kCooperativeBudget;
  return true;
}

void refill_budget() noexcept { budget = kCooperativeBudget; }

awaitable<void> yield_for_budget() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "cooperative yield");
  }
}

// A suspended wait's completion handler, type-erased. `resume` queues the handler on its own
// executor (never runs it inline) and leaves this object empty.
class PendingResume {
 public:
  virtual ~PendingResume() = default;
  virtual void resume(error_code ec) = 0;
};

template <class Handler>
class PendingResumeOf final : public PendingResume {
 public:
  explicit PendingResumeOf(Handler handler) : handler_(std::move(handler)) {}
  void resume(error_code ec) override {
    auto executor = asio::get_associated_executor(handler_);
    // A continuation: when the wake-up comes from a runtime thread, the waiter runs on that
    // thread as soon as the waking handler returns, instead of waking another worker.
    asio::defer(asio::bind_executor(
        executor, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); }));
  }

 private:
  Handler handler_;
};

// The wakers of one io_context that have waited there. A suspended wait's handler owns the
// waiting coroutine, and the waker that holds the handler is owned by that coroutine: when the
// io_context shuts down with waits still suspended, this list is how their handlers (and so the
// coroutines) are destroyed instead of leaked. The list is split into stripes, chosen by the
// waker's address, so that threads linking and unlinking wakers rarely meet on one lock.
class WaitRegistryCore {
 public:
  void link(Waker* waker) {
    auto& stripe = stripe_of(waker);
    std::lock_guard lock(stripe.mutex);
    waker->prev_ = nullptr;
    waker->next_ = stripe.head;
    if (stripe.head != nullptr) stripe.head->prev_ = waker;
    stripe.head = waker;
  }
  void unlink(Waker* waker) {
    auto& stripe = stripe_of(waker);
    std::lock_guard lock(stripe.mutex);
    if (waker->prev_ != nullptr) {
      waker->prev_->next_ = waker->next_;
    } else if (stripe.head == waker) {
      stripe.head = waker->next_;
    }
    if (waker->next_ != nullptr) waker->next_->prev_ = waker->prev_;
    waker->prev_ = waker->next_ = nullptr;
  }
  std::vector<std::unique_ptr<PendingResume>> take_all() {
    closed_.store(true);
    std::vector<std::unique_ptr<PendingResume>> out;
    for (auto& stripe : stripes_) {
      std::lock_guard lock(stripe.mutex);
      for (Waker* w = stripe.head; w != nullptr; w = w->next_) {
        if (auto pending = w->take_pending(0)) out.push_back(std::move(pending));
      }
    }
    return out;
  }
  // Its io_context has shut down (a thread's cached pointer to it is stale).
  bool closed() const { return closed_.load(); }

 private:
  struct Stripe {
    std::mutex mutex;
    Waker* head = nullptr;
  };
  Stripe& stripe_of(const Waker* waker) {
    return stripes_[(reinterpret_cast<std::uintptr_t>(waker) >> 6) % stripes_.size()];
  }
  std::array<Stripe, 16> stripes_;
  std::atomic<bool> closed_{false};
};

class WaitRegistry : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static asio::execution_context::id id;
  explicit WaitRegistry(asio::execution_context& context)
      : asio::execution_context::service(context), core_(std::make_shared<WaitRegistryCore>()) {}
  const std::shared_ptr<WaitRegistryCore>& core() const { return core_; }

 private:
  void shutdown() override {
    // Destroyed here, outside the registry's locks: destroying a handler destroys its
    // coroutine, whose waker then unlinks itself.
    auto pending = core_->take_all();
    pending.clear();
  }
  std::shared_ptr<WaitRegistryCore> core_;
};

asio::execution_context::id WaitRegistry::id;

// The registry of the io_context behind `executor`. Looking a service up takes the io_context's
// own lock, so each thread remembers the last one it used.
std::shared_ptr<WaitRegistryCore> registry_of(const Executor& executor) {
  thread_local asio::execution_context* cached_context = nullptr;
  thread_local std::shared_ptr<WaitRegistryCore> cached_core;
  auto& context = asio::query(executor, asio::execution::context);
  if (cached_context != &context || !cached_core || cached_core->closed()) {
    cached_core = asio::use_service<WaitRegistry>(context).core();
    cached_context = &context;
  }
  return cached_core;
}

}  // namespace detail

// Ends one suspended wait with operation_aborted when the waiting task is cancelled.
struct CancelWait {
  std::weak_ptr<Waker> waker;
  std::uint64_t generation;
  void operator()(asio::cancellation_type) const {
    auto w = waker.lock();
    if (!w) return;
    if (auto pending = w->take_pending(generation)) pending->resume(asio::error::operation_aborted);
  }
};

Waker::~Waker() {
  if (registry_) registry_->unlink(this);
}

void Waker::wake() {
  std::unique_ptr<detail::PendingResume> pending;
  {
    std::lock_guard lock(mutex_);
    notified_ = true;
    pending = std::move(pending_);
  }
  if (pending) pending->resume({});
}

std::unique_ptr<detail::PendingResume> Waker::take_pending(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (!pending_ || (generation != 0 && generation != generation_)) return nullptr;
  return std::move(pending_);
}

awaitable<void> Waker::wait(std::optional<Clock::time_point> deadline, bool cancellable) {
  {
    std::lock_guard lock(mutex_);
    if (notified_) {
      notified_ = false;
      co_return;
    }
  }
  if (deadline && Clock::now() >= *deadline) co_return;
  auto executor = co_await asio::this_coro::executor;
  if (!registry_) {
    registry_ = detail::registry_of(executor);
    registry_->link(this);
  }
  if (deadline && !timer_) timer_.emplace(executor);

  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [this, deadline, cancellable](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto pending = std::make_unique<detail::PendingResumeOf<Handler>>(std::move(handler));
        std::uint64_t generation = 0;
        {
          std::lock_guard lock(mutex_);
          if (!notified_) {
            generation = ++generation_;
            pending_ = std::move(pending);
            wait_deadline_ = deadline;
          }
        }
        if (pending) {  // woken since the look above
          pending->resume({});
          return;
        }
        // Everything below runs on the waiter's strand, which the resumption also needs: a
        // wake-up from another thread meanwhile cannot resume the waiter before this returns.
        if (cancellable && slot.is_connected()) {
          slot.assign(CancelWait{weak_from_this(), generation});
        }
        // A timer still armed for an earlier time than this deadline serves: its handler
        // re-arms it for the rest. A later one is moved (rare: deadlines mostly move on).
        if (deadline && (!timer_at_ || *deadline < *timer_at_)) arm_timer(*deadline);
      },
      token);
  {
    std::lock_guard lock(mutex_);
    notified_ = false;
    wait_deadline_.reset();
  }
  detail::refill_budget();
  if (!cancellable) co_return;
  // A cancellation may also have arrived together with a wake-up that resumed the waiter first.
  auto state = co_await asio::this_coro::cancellation_state;
  if (ec == asio::error::operation_aborted || state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "wait");
  }
}

void Waker::arm_timer(Clock::time_point at) {
  timer_at_ = at;
  timer_->expires_at(at);  // a wait still pending on it ends with operation_aborted
  timer_->async_wait([weak = weak_from_this()](error_code timer_ec) {
    if (timer_ec) return;  // moved: the arming that moved it owns `timer_at_`
    if (auto w = weak.lock()) w->on_timer();
  });
}

void Waker::on_timer() {
  timer_at_.reset();
  std::optional<Clock::time_point> due;
  {
    std::lock_guard lock(mutex_);
    if (!pending_) return;  // no wait, or one woken already
    due = wait_deadline_;
  }
  if (!due) return;  // armed for an earlier wait; this one has no deadline
  if (Clock::now() < *due) {
    arm_timer(*due);
    return;
  }
  if (auto pending = take_pending(0)) pending->resume({});
}

const std::shared_ptr<Waker>& PollContext::waker() {
  if (!waker_) waker_ = std::make_shared<Waker>();
  return waker_;
}

void PollContext::wake_at(Clock::time_point t) {
  if (!deadline_ || t < *deadline_) deadline_ = t;
}

asio::awaitable<void> PollContext::wait() {
  auto deadline = std::exchange(deadline_, std::nullopt);
  co_await waker()->wait(deadline, true);
}

asio::awaitable<void> PollContext::wait_shielded() {
  auto deadline = std::exchange(deadline_, std::nullopt);
  co_await waker()->wait(deadline, false);
}

Wakeups& Wakeups::operator=(Wakeups&& other) noexcept {
  if (this != &other) {
    wake_all();
    wakers_ = std::move(other.wakers_);
    other.wakers_.clear();
  }
  return *this;
}

void Wakeups::append(std::vector<std::weak_ptr<Waker>> wakers) {
  if (wakers_.empty()) {
    wakers_ = std::move(wakers);
  } else {
    for (auto& w : wakers) wakers_.push_back(std::move(w));
  }
}

void Wakeups::wake_all() {
  auto wakers = std::move(wakers_);
  wakers_.clear();
  for (auto& weak : wakers) {
    if (auto waker = weak.lock()) waker->wake();
  }
}

void WaitList::add(PollContext& cx) {
  const auto& waker = cx.waker();
  bool present = false;
  // Entries of waiters that have gone away are dropped here, so a source that is polled often
  // but rarely changes does not accumulate them.
  std::erase_if(wakers_, [&](const std::weak_ptr<Waker>& w) {
    if (w.expired()) return true;
    if (!w.owner_before(waker) && !waker.owner_before(w)) present = true;
    return false;
  });
  if (!present) wakers_.push_back(waker);
}

void WaitList::take_into(Wakeups& out) {
  if (wakers_.empty()) return;
  out.append(std::move(wakers_));
  wakers_.clear();
}

void HandOffQueue::enqueue(const std::shared_ptr<HandOffTicket>& ticket, PollContext& cx) {
  ticket->stage = HandOffTicket::Stage::kQueued;
  ticket->waker = cx.waker();
  queue_.push_back(ticket);
}

bool HandOffQueue::grant_next(Wakeups& wake) {
  if (queue_.empty()) return false;
  auto ticket = std::move(queue_.front());
  queue_.pop_front();
  ticket->stage = HandOffTicket::Stage::kGranted;
  wake.add(ticket->waker);
  return true;
}

void HandOffQueue::remove(const std::shared_ptr<HandOffTicket>& ticket) {
  std::erase(queue_, ticket);
}

void HandOffQueue::wake_all(Wakeups& wake) {
  for (const auto& ticket : queue_) wake.add(ticket->waker);
}

}  // namespace tavrel::runtime
