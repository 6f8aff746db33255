// Costs of the runtime kit's channels and of emitting on the observer bus.
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>

#include "observer.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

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

// Emitting a typical small record, without and with a subscriber that keeps up.
void BM_ObserverEmit(benchmark::State& state) {
  auto bus = observer::ObserverHandle::in_process();
  std::optional<BroadcastReceiver<observer::ObserverEvent>> rx;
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
