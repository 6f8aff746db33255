// Costs of the runtime kit's channels and of emitting on the observer bus.
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>

#include "observer.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace tavrel::runtime {
namespace {

// Send and take on one thread, no waiting: the bare cost of the channel's bookkeeping.
void BM_UnboundedSendTryRecv(benchmark::State& state) {
  auto channel = unbounded_channel<std::uint64_t>();
  std::uint64_t n = 0;
  for (auto _ : state) {
    (void)channel.first.send(n++);
    benchmark::DoNotOptimize(channel.second.try_recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnboundedSendTryRecv);

awaitable<void> produce(Sender<std::uint64_t> tx, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) (void)co_await tx.send(i);
}

awaitable<std::uint64_t> consume(Receiver<std::uint64_t> rx) {
  std::uint64_t sum = 0;
  while (auto item = co_await rx.recv()) sum += *item;
  co_return sum;
}

awaitable<std::uint64_t> transfer(std::size_t capacity, std::uint64_t count) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto channel = runtime::channel<std::uint64_t>(capacity);
  auto producer = spawn(ex, produce(std::move(channel.first), count));
  auto sum = co_await consume(std::move(channel.second));
  (void)co_await producer.join();
  co_return sum;
}

// A producer task and a consumer task on a multi-threaded runtime, through a bounded channel:
// items per second including the waits for room and for items.
void BM_BoundedChannelAcrossTasks(benchmark::State& state) {
  Runtime::Options options;
  options.worker_threads = 2;
  options.blocking_threads = 1;
  Runtime rt(options);
  const auto capacity = static_cast<std::size_t>(state.range(0));
  constexpr std::uint64_t kItems = 10000;
  for (auto _ : state) benchmark::DoNotOptimize(rt.block_on(transfer(capacity, kItems)));
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BoundedChannelAcrossTasks)->Arg(1)->Arg(64)->Arg(256)->UseRealTime();

awaitable<std::uint64_t> select_many(std::uint64_t count) {
  auto a = unbounded_channel<std::uint64_t>();
  auto b = unbounded_channel<std::uint64_t>();
  auto c = unbounded_channel<std::uint64_t>();
  for (std::uint64_t i = 0; i < count; ++i) (void)c.first.send(i);
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    Select select(SelectOrder::kPriority);
    select.add(a.second);
    select.add(b.second);
    auto last = select.add(c.second);
    co_await select.wait();
    sum += select.take(last).value_or(0);
  }
  co_return sum;
}

// One wait over three channels where only the last has items: the per-wait cost of Select.
void BM_SelectOverThreeChannels(benchmark::State& state) {
  Runtime::Options options;
  options.worker_threads = 1;
  options.blocking_threads = 1;
  Runtime rt(options);
  constexpr std::uint64_t kWaits = 10000;
  for (auto _ : state) benchmark::DoNotOptimize(rt.block_on(select_many(kWaits)));
  state.SetItemsProcessed(state.iterations() * kWaits);
}
BENCHMARK(BM_SelectOverThreeChannels)->UseRealTime();

awaitable<void> echo(Receiver<std::uint64_t> rx, UnboundedSender<std::uint64_t> tx) {
  while (auto item = co_await rx.recv()) (void)tx.send(*item);
}

awaitable<std::uint64_t> ping_pong(std::uint64_t rounds) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto there = unbounded_channel<std::uint64_t>();
  auto back = unbounded_channel<std::uint64_t>();
  auto echoer = spawn(ex, echo(std::move(there.second), std::move(back.first)));
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    (void)there.first.send(i);
    sum += (co_await back.second.recv()).value_or(0);
  }
  { auto done = std::move(there.first); }
  (void)co_await echoer.join();
  co_return sum;
}

Runtime::Options workers(std::size_t n) {
  Runtime::Options options;
  options.worker_threads = n;
  options.blocking_threads = 1;
  return options;
}

// Time per operation, reported as a counter in microseconds.
void per_op_counter(benchmark::State& state, std::uint64_t ops_per_iteration) {
  state.counters["us_per_op"] =
      benchmark::Counter(static_cast<double>(state.iterations() * ops_per_iteration) / 1e6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One item to another task and one back, each side waiting for the other: the cost of a wake-up
// and a resumption in each direction, with one worker thread and with four.
void BM_RoundTripBetweenTwoTasks(benchmark::State& state) {
  Runtime rt(workers(static_cast<std::size_t>(state.range(0))));
  constexpr std::uint64_t kRounds = 2000;
  for (auto _ : state) benchmark::DoNotOptimize(rt.block_on(ping_pong(kRounds)));
  per_op_counter(state, kRounds);
}
BENCHMARK(BM_RoundTripBetweenTwoTasks)->Arg(1)->Arg(4)->UseRealTime();

awaitable<int> answer() { co_return 42; }

awaitable<std::uint64_t> spawn_and_join(std::uint64_t count) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto outcome = co_await spawn(ex, answer()).join();
    sum += static_cast<std::uint64_t>(outcome.value.value_or(0));
  }
  co_return sum;
}

// Starting a task that ends at once and waiting for its outcome.
void BM_SpawnAndJoin(benchmark::State& state) {
  Runtime rt(workers(4));
  constexpr std::uint64_t kTasks = 2000;
  for (auto _ : state) benchmark::DoNotOptimize(rt.block_on(spawn_and_join(kTasks)));
  per_op_counter(state, kTasks);
}
BENCHMARK(BM_SpawnAndJoin)->UseRealTime();

awaitable<std::uint64_t> timed_ready_receives(std::uint64_t count) {
  auto [tx, rx] = unbounded_channel<std::uint64_t>();
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    (void)tx.send(i);
    auto got = co_await with_timeout(std::chrono::seconds(10), rx.recv());
    sum += got ? got->value_or(0) : 0;
  }
  co_return sum;
}

// A time limit around a receive whose item is already there: the fixed cost of with_timeout.
void BM_WithTimeoutAroundReadyReceive(benchmark::State& state) {
  Runtime rt(workers(4));
  constexpr std::uint64_t kWaits = 2000;
  for (auto _ : state) benchmark::DoNotOptimize(rt.block_on(timed_ready_receives(kWaits)));
  per_op_counter(state, kWaits);
}
BENCHMARK(BM_WithTimeoutAroundReadyReceive)->UseRealTime();

awaitable<std::uint64_t> select_eleven(std::uint64_t count) {
  std::vector<std::pair<UnboundedSender<std::uint64_t>, Receiver<std::uint64_t>>> quiet;
  for (int i = 0; i < 10; ++i) quiet.push_back(unbounded_channel<std::uint64_t>());
  auto busy = unbounded_channel<std::uint64_t>();
  for (std::uint64_t i = 0; i < count; ++i) (void)busy.first.send(i);
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    Select select(SelectOrder::kRandom);
    for (auto& channel : quiet) select.add(channel.second);
    auto last = select.add(busy.second);
    co_await select.wait();
    sum += select.take(last).value_or(0);
  }
  co_return sum;
}

// A main-loop-sized wait: eleven sources, one of them ready, examined from a random start.
void BM_SelectOverElevenSources(benchmark::State& state) {
  Runtime rt(workers(1));
  constexpr std::uint64_t kWaits = 10000;
  for (auto _ : state) benchmark::DoNotOptimize(rt.block_on(select_eleven(kWaits)));
  state.SetItemsProcessed(state.iterations() * kWaits);
}
BENCHMARK(BM_SelectOverElevenSources)->UseRealTime();

// Emitting a typical small record, without and with a subscriber that keeps up.
void BM_ObserverEmit(benchmark::State& state) {
  auto bus = observer::ObserverHandle::in_process();
  std::optional<BroadcastReceiver<observer::SharedEvent>> rx;
  if (state.range(0) != 0) rx.emplace(bus.subscribe());
  auto context = observer::context_for_turn(base::Uuid::v4(), "session-1", "turn-1",
                                            "2026-12-14T09:00:00.123+00:00");
  for (auto _ : state) {
    bus.emit("acp_read", 0, context, nlohmann::json{{"line", "{\"jsonrpc\":\"2.0\",\"id\":7}"}});
    if (rx) benchmark::DoNotOptimize(rx->try_recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObserverEmit)->Arg(0)->Arg(1);

}  // namespace
}  // namespace tavrel::runtime
