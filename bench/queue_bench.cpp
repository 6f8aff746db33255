// Event intake: admission of relay events by the rules of a five-rule file (filters evaluated on
// the blocking pool, one event at a time as the main loop does), and the per-channel queue
// (push, then flush_next and mark_complete until every batch is out). Single worker thread.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/rules_file.hpp"
#include "filter/match.hpp"
#include "queue/event_queue.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace tavrel;

const base::Uuid kChannel = *base::Uuid::parse("0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
const std::string kAgent(64, 'a');

constexpr const char* kFiveRules = R"(
[[rules]]
name = "ops-room"
channels = ["7c9e6679-7425-40de-944b-e07fc1f90ae7"]
kinds = [9]
filter = 'str_starts_with(content, "!ops")'

[[rules]]
name = "deploys"
channels = "all"
kinds = [9, 40002]
filter = 'str_contains(content, "deploy") && !str_ends_with(content, "[skip]")'
prompt_tag = "deploy"

[[rules]]
name = "long-questions"
channels = "all"
kinds = [9, 40002]
filter = 'str_len(content) > 200 && str_contains(content, "?") && timestamp > 1700000000'

[[rules]]
name = "mentions"
channels = "all"
require_mention = true

[[rules]]
name = "everything-else"
channels = "all"
kinds = [9]
filter = "true"
)";

nostr::Event message(std::string content, bool mention) {
  nostr::Event e;
  e.kind = 9;
  e.created_at = 1765700000;
  e.content = std::move(content);
  e.pubkey = nostr::PublicKey(nostr::PublicKey::Bytes{0x5c, 0x21});
  e.tags.push_back(nostr::Tag{"h", kChannel.to_string()});
  if (mention) e.tags.push_back(nostr::Tag{"p", kAgent});
  return e;
}

// One evaluated rule (deploys), two evaluated rules then a mention, two then a constant rule.
std::vector<nostr::Event> sample_events() {
  return {message("Could you deploy the staging build once the migration is done?", false),
          message("What do you think about the new retry policy for the relay client?", true),
          message("The build on main is green again; thanks everyone for the quick fixes.", false)};
}

void BM_AdmissionFiveRuleFile(benchmark::State& state) {
  auto rules = config::rules_from_toml(kFiveRules, "bench.toml");
  if (!rules || rules->size() != 5) {
    state.SkipWithError("the rules do not load");
    return;
  }
  const auto events = sample_events();
  runtime::Runtime::Options options;
  options.worker_threads = 1;
  runtime::Runtime rt(options);
  std::size_t matched = 0;
  rt.block_on([&]() -> runtime::awaitable<void> {
    std::size_t i = 0;
    for (auto _ : state) {
      auto admission = filter::match_event(events[i++ % events.size()], *rules, kAgent, kChannel);
      auto m = co_await std::move(admission);
      matched += m ? 1 : 0;
    }
  }());
  if (matched != static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("an event matched no rule");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmissionFiveRuleFile)->UseRealTime();

// `range(0)` events spread over `range(1)` channels per round; every round is pushed, then
// flushed batch by batch (each batch settled at once) until the queue is empty.
void BM_QueuePushAndFlush(benchmark::State& state) {
  const auto per_round = static_cast<std::size_t>(state.range(0));
  const auto channel_count = static_cast<std::size_t>(state.range(1));
  std::vector<base::Uuid> channels;
  for (std::size_t i = 0; i < channel_count; ++i) channels.push_back(base::Uuid::v4());
  const auto templates = sample_events();
  queue::EventQueue q(config::DedupMode::Queue);
  std::vector<queue::QueuedEvent> round;
  std::size_t flushed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    round.clear();
    const auto now = q.now();
    for (std::size_t i = 0; i < per_round; ++i) {
      nostr::Event e = templates[i % templates.size()];
      e.id.bytes[0] = static_cast<std::uint8_t>(i);
      e.id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
      e.created_at += i;
      round.push_back(queue::QueuedEvent{std::move(e), "tag", now, channels[i % channel_count]});
    }
    state.ResumeTiming();
    for (auto& e : round) q.push(std::move(e));
    while (auto batch = q.flush_next()) {
      flushed += batch->events.size();
      q.mark_complete(batch->channel, batch->generation);
    }
  }
  if (flushed != per_round * state.iterations()) state.SkipWithError("events went missing");
  state.SetItemsProcessed(static_cast<std::int64_t>(per_round * state.iterations()));
}
BENCHMARK(BM_QueuePushAndFlush)->Args({500, 1})->Args({1000, 20})->Args({1000, 200});

}  // namespace
