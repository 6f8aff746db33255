// Our agent client against the SDK-built test agent (tests/peers/acp_agent.mjs), timed the way
// bench/acp_sdk_client_bench.mjs times the reference ACP SDK's own client against the same agent:
//   - the round trip of one request ("_bench/echo"), awaited one after the other;
//   - "session/update" notifications read per second while a request ("_bench/flood") waits for
//     its answer (every one handled as in a turn: its chunk goes to the reply text);
//   - the same flood read by a prompt turn's read loop, which waits on the agent's lines, an
//     (idle) steer channel and its deadlines at once.
// Each runs with one worker thread (argument 1) and with the program's default runtime, one
// worker per hardware thread (argument 0), where a line handed between threads would show.
// Also the reply text of a turn with many narrated tool calls (no agent).
// Needs node and tests/peers/node_modules; run from the Release build:
//   build/release/bench/tavrel_bench --benchmark_filter=Acp
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>

#include "acp/client.hpp"
#include "acp/turn_text.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::acp {
namespace {

using nlohmann::json;

// Requests per timed batch (one `block_on` each, so the runtime's hand-over is spread thin).
constexpr std::int64_t kBatch = 200;
// Notifications the agent writes before it answers a flood request.
constexpr std::int64_t kFlood = 20000;

// The agent client and its agent for one benchmark; nothing when the agent cannot start.
class BenchAgent {
 public:
  explicit BenchAgent(benchmark::State& state)
      : rt_(options(static_cast<std::size_t>(state.range(0)))) {
    const std::filesystem::path peers =
        std::filesystem::path(TAVREL_SOURCE_DIR) / "tests" / "peers";
    if (!std::filesystem::exists(peers / "node_modules" / "@agentclientprotocol" / "sdk")) {
      state.SkipWithError("tests/peers/node_modules is missing: run `npm ci` in tests/peers");
      return;
    }
    std::string error;
    rt_.block_on([&]() -> runtime::awaitable<void> {
      std::vector<std::string> args = {(peers / "acp_agent.mjs").string()};
      auto started = co_await AcpClient::spawn("node", std::move(args), {}, false);
      if (!started) {
        error = started.error().to_string();
        co_return;
      }
      client_.emplace(std::move(*started));
      auto init = co_await client_->initialize();
      if (!init) error = init.error().to_string();
    }());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      client_.reset();
    }
  }
  ~BenchAgent() {
    if (client_) rt_.block_on(client_->shutdown());
  }

  bool ready() const { return client_.has_value(); }
  runtime::Runtime& rt() { return rt_; }
  AcpClient& client() { return *client_; }

 private:
  // `workers`: 0 for the program's default (one per hardware thread).
  static runtime::Runtime::Options options(std::size_t workers) {
    runtime::Runtime::Options o;
    o.worker_threads = workers;
    o.blocking_threads = 1;
    return o;
  }

  runtime::Runtime rt_;
  std::optional<AcpClient> client_;
};

runtime::awaitable<bool> round_trips(AcpClient& client, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    std::string method = "_bench/echo";
    json params = {{"i", i}};
    auto answer = co_await client.send_request(std::move(method), std::move(params));
    if (!answer) co_return false;
  }
  co_return true;
}

void BM_AcpRequestRoundTrip(benchmark::State& state) {
  BenchAgent agent(state);
  if (!agent.ready()) return;
  agent.rt().block_on(round_trips(agent.client(), 2000));  // warm-up
  for (auto _ : state) {
    if (!agent.rt().block_on(round_trips(agent.client(), kBatch))) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.counters["per_request"] = benchmark::Counter(
      static_cast<double>(kBatch),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AcpRequestRoundTrip)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

runtime::awaitable<bool> flood(AcpClient& client) {
  std::string method = "_bench/flood";
  json params = {{"count", kFlood}};
  auto answer = co_await client.send_request(std::move(method), std::move(params));
  (void)client.take_turn_message();
  co_return answer.has_value() && (*answer)["count"] == kFlood;
}

void BM_AcpSessionUpdatesWhileRequestWaits(benchmark::State& state) {
  BenchAgent agent(state);
  if (!agent.ready()) return;
  agent.rt().block_on(flood(agent.client()));  // warm-up
  for (auto _ : state) {
    if (!agent.rt().block_on(flood(agent.client()))) {
      state.SkipWithError("flood request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFlood);
}
BENCHMARK(BM_AcpSessionUpdatesWhileRequestWaits)
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The flood answered inside a turn's read loop, with a steer channel installed as dispatch does.
runtime::awaitable<bool> flood_in_turn(AcpClient& client) {
  auto [steer_tx, steer_rx] = runtime::channel<pool::SteerRequest>(pool::kSteerChannelCapacity);
  client.install_steer_rx(std::move(steer_rx));
  const std::uint64_t id = client.next_request_id++;
  const json request = {
      {"id", id}, {"jsonrpc", "2.0"}, {"method", "_bench/flood"}, {"params", {{"count", kFlood}}}};
  auto written = co_await client.write_ndjson(request);
  if (!written) co_return false;
  auto answer = co_await client.read_until_response_with_idle_timeout(
      "bench", id, std::chrono::seconds(60), runtime::Clock::now() + std::chrono::seconds(600),
      std::chrono::seconds(600));
  (void)client.take_turn_message();
  client.clear_steer_rx();
  co_return answer.has_value() && (*answer)["count"] == kFlood;
}

void BM_AcpSessionUpdatesDuringTurn(benchmark::State& state) {
  BenchAgent agent(state);
  if (!agent.ready()) return;
  agent.rt().block_on(flood_in_turn(agent.client()));  // warm-up
  for (auto _ : state) {
    if (!agent.rt().block_on(flood_in_turn(agent.client()))) {
      state.SkipWithError("flood in a turn failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFlood);
}
BENCHMARK(BM_AcpSessionUpdatesDuringTurn)
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A turn of 2,000 tool calls, each after more than 600 characters of narration of its own: every
// segment is kept and compared with those before it.
void BM_TurnTextNarratedToolCalls(benchmark::State& state) {
  std::vector<std::string> narrations;
  for (int call = 0; call < 2000; ++call) {
    std::string text = "Step " + std::to_string(call) + ":";
    for (int w = 0; text.size() < 700; ++w) {
      text += " note" + std::to_string(call) + "x" + std::to_string(w);
      if (w % 12 == 11) text += ".";
    }
    narrations.push_back(std::move(text));
  }
  for (auto _ : state) {
    TurnText text;
    for (const auto& narration : narrations) {
      append_chunk(text, narration);
      commit_segment(text);
    }
    append_chunk(text, "Done.");
    auto reply = take_reply(text);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_TurnTextNarratedToolCalls)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::acp
