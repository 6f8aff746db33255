// One turn of the harness against the SDK-built test agent (tests/peers/acp_agent.mjs, told to
// answer every prompt at once with no update), with the relay's HTTP interface answered by an
// in-process fake at once (every search empty, every post accepted):
//   - harness overhead: from the batch handed to `run_prompt_task` to the "session/prompt" line
//     written to the agent (the time of its "acp_write" observer record);
//   - the whole turn, from the same start to the turn's result, and the agent's share of it
//     (from that line to the agent's answer read back, its "acp_read" record).
// The session is reused from the second turn on (the first, not timed, creates it). Reported as
// p50 and p99 counters in milliseconds over the timed turns.
// Needs node and tests/peers/node_modules; run from the Release build:
//   build/release/bench/tavrel_bench --benchmark_filter=Turn
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/time_text.hpp"
#include "http/http.hpp"
#include "pool/turn/run_prompt_task.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::pool {
namespace {

using nlohmann::json;

const base::Uuid kChannel = *base::Uuid::parse("0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");

// The relay's HTTP interface, answered at once: a search gets the stored events of the kinds
// its filters ask for (the author's profile, the channel's messages), a post is accepted.
class InstantRelay : public http::Transport {
 public:
  explicit InstantRelay(std::vector<json> stored) : stored_(std::move(stored)) {}

  runtime::awaitable<expected<http::Response, http::Error>> send(http::Request request) override {
    http::Response response;
    response.status = 200;
    if (request.url.ends_with("/count")) {
      response.body = R"({"count":0})";
    } else if (request.url.ends_with("/events")) {
      response.body = R"({"accepted":true})";
    } else {
      json found = json::array();
      const json filters = json::parse(request.body, nullptr, false);
      for (const json& e : stored_) {
        bool wanted = false;
        if (filters.is_array()) {
          for (const json& f : filters) {
            const json kinds = f.value("kinds", json::array());
            wanted = wanted || std::find(kinds.begin(), kinds.end(), e["kind"]) != kinds.end();
          }
        }
        if (wanted) found.push_back(e);
      }
      response.body = found.dump();
    }
    co_return response;
  }

 private:
  std::vector<json> stored_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

double ms_between(const std::string& from, const std::string& to) {
  auto a = base::parse_rfc3339(from);
  auto b = base::parse_rfc3339(to);
  if (!a || !b) return 0;
  return std::chrono::duration<double, std::milli>(*b - *a).count();
}

queue::FlushBatch batch_of_two(const nostr::Keys& author, std::uint64_t at) {
  queue::FlushBatch batch;
  batch.channel = kChannel;
  for (std::uint64_t i = 0; i < 2; ++i) {
    nostr::EventTemplate t;
    t.kind = 9;
    t.created_at = at + i;
    t.tags = {{"h", kChannel.to_string()}};
    t.content = i == 0 ? "please deploy the site" : "and tell me when it is up";
    batch.events.push_back({nostr::sign_event(std::move(t), author).value(), "mention", {}});
  }
  return batch;
}

void BM_TurnHarnessOverhead(benchmark::State& state) {
  const std::filesystem::path peers = std::filesystem::path(TAVREL_SOURCE_DIR) / "tests" / "peers";
  if (!std::filesystem::exists(peers / "node_modules" / "@agentclientprotocol" / "sdk")) {
    state.SkipWithError("tests/peers/node_modules is missing: run `npm ci` in tests/peers");
    return;
  }
  runtime::Runtime rt;
  auto keys = std::make_shared<const nostr::Keys>(nostr::Keys::generate());
  const nostr::Keys author = nostr::Keys::generate();
  nostr::EventTemplate profile;
  profile.kind = 0;
  profile.created_at = 1740821000;
  profile.content = R"({"name":"Alice"})";
  std::vector<json> stored = {
      nostr::sign_event(std::move(profile), author).value().to_json_value()};
  for (const auto& e : batch_of_two(author, 1740821300).events)
    stored.push_back(e.event.to_json_value());
  relay::RestClient rest(std::make_shared<InstantRelay>(std::move(stored)), "ws://relay.test", keys,
                         std::nullopt);
  auto context = std::make_shared<PromptContext>(
      rest, ChannelInfoResolver(rest, ChannelInfoSeed{{kChannel, {"general", "stream"}}}),
      keys->clone(), conversation::Conversations("bench-agent", std::nullopt));
  context->owner_pubkey = author.public_key();

  std::optional<OwnedAgent> agent;
  std::string error;
  rt.block_on([&]() -> runtime::awaitable<void> {
    std::vector<std::string> args = {(peers / "acp_agent.mjs").string(), "--prompt", "silent"};
    auto started = co_await acp::AcpClient::spawn_with_process_group("node", std::move(args), {},
                                                                     false, true, false);
    if (!started) {
      error = started.error().to_string();
      co_return;
    }
    auto init = co_await started->initialize();
    if (!init) error = init.error().to_string();
    agent.emplace(std::move(*started), 0, "bench-agent", 1, std::nullopt);
  }());
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }

  std::vector<double> overhead, whole, agent_share;
  std::uint64_t turn = 0;
  auto one_turn = [&](bool timed) {
    observer::ObserverHandle bus = observer::ObserverHandle::in_process();
    agent->client.observer = bus;
    auto channel = runtime::unbounded_channel<PromptResult>();
    const std::string started_at = base::rfc3339_utc(std::chrono::system_clock::now());
    const auto start = std::chrono::steady_clock::now();
    rt.block_on(run_prompt_task(std::move(*agent), std::nullopt, "turn-" + std::to_string(turn),
                                batch_of_two(author, 1740821400 + 2 * turn), std::nullopt, context,
                                channel.first));
    const double total =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ++turn;
    auto result = channel.second.try_recv();
    if (!result) return false;
    agent.emplace(std::move(result->agent));
    if (!timed) return true;
    std::string prompt_written, answer_read;
    for (const auto& e : bus.snapshot()) {
      const std::string method = e.payload.value("method", "");
      if (e.kind == "acp_write" && method == "session/prompt") prompt_written = e.timestamp;
      if (e.kind == "acp_read" && !prompt_written.empty() && answer_read.empty() &&
          e.payload.contains("result") && e.payload["result"].contains("stopReason")) {
        answer_read = e.timestamp;
      }
    }
    if (prompt_written.empty() || answer_read.empty()) return false;
    overhead.push_back(ms_between(started_at, prompt_written));
    agent_share.push_back(ms_between(prompt_written, answer_read));
    whole.push_back(total);
    return true;
  };

  if (!one_turn(false)) {  // opens the session
    state.SkipWithError("the first turn failed");
    return;
  }
  for (auto _ : state) {
    if (!one_turn(true)) {
      state.SkipWithError("a turn failed");
      break;
    }
  }
  state.counters["overhead_p50_ms"] = percentile(overhead, 0.50);
  state.counters["overhead_p99_ms"] = percentile(overhead, 0.99);
  state.counters["turn_p50_ms"] = percentile(whole, 0.50);
  state.counters["turn_p99_ms"] = percentile(whole, 0.99);
  state.counters["agent_p50_ms"] = percentile(agent_share, 0.50);
  rt.block_on(agent->client.shutdown());
}
BENCHMARK(BM_TurnHarnessOverhead)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::pool
