// The inbound path of the relay client in process, on one core: an EVENT frame's text in, the
// parsed, deduplicated and (by default) verified event out on the main loop's channel, which is
// drained as the loop would. Compared with the same path without the id and signature check, and
// with the check alone (the floor set by BIP-340 verification). Each iteration runs a batch of
// distinct events through a fresh background state, so nothing is a duplicate.
//
// Run: scripts/build.sh Release tavrel_bench &&
//      build/release/bench/tavrel_bench --benchmark_filter=Inbound
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nostr/event.hpp"
#include "relay/bg_state.hpp"
#include "relay/inbound.hpp"
#include "relay/wire.hpp"

namespace {

using namespace tavrel;

constexpr std::size_t kBatch = 2000;

const base::Uuid& bench_channel() {
  static const base::Uuid channel = *base::Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  return channel;
}

// A batch of distinct signed chat messages and their EVENT frames on the channel subscription.
struct Sample {
  std::vector<nostr::Event> events;
  std::vector<std::string> frames;
};

const Sample& sample() {
  static const Sample s = [] {
    Sample out;
    const nostr::Keys keys = nostr::Keys::generate();
    const std::string sub = relay::channel_sub_id(bench_channel());
    for (std::size_t i = 0; i < kBatch; ++i) {
      nostr::EventTemplate t{
          9,
          "Here is the summary you asked for: the build is green and the release notes are in "
          "the channel canvas. #" +
              std::to_string(i),
          {nostr::Tag{"h", bench_channel().to_string()},
           nostr::Tag{"e", std::string(64, 'a'), "", "root"},
           nostr::Tag{"p", std::string(64, 'c')}},
          1'700'000'000 + i};
      nostr::Event event = nostr::sign_event(std::move(t), keys).value();
      out.frames.push_back(R"(["EVENT",")" + sub + R"(",)" + event.as_json() + "]");
      out.events.push_back(std::move(event));
    }
    return out;
  }();
  return s;
}

void run_inbound(benchmark::State& state, bool verify) {
  const Sample& s = sample();
  auto [event_tx, event_rx] = runtime::channel<std::optional<relay::TavrelEvent>>(256);
  auto [control_tx, control_rx] = runtime::channel<nostr::Event>(256);
  relay::Outlets outlets{std::move(event_tx), std::move(control_tx)};
  std::size_t delivered = 0;
  for (auto _ : state) {
    relay::BgState bg;
    for (const std::string& frame : s.frames) {
      auto parsed = relay::parse_relay_message(frame);
      auto& message = std::get<relay::RelayMessage::Event>(parsed->value);
      relay::route_event(std::move(message), outlets, bg, verify);
      if (auto item = event_rx.try_recv()) ++delivered;
    }
  }
  if (delivered != state.iterations() * s.frames.size()) state.SkipWithError("events were lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.frames.size()));
}

void BM_InboundEventVerified(benchmark::State& state) { run_inbound(state, true); }
BENCHMARK(BM_InboundEventVerified)->Unit(benchmark::kMillisecond);

void BM_InboundEventUnverified(benchmark::State& state) { run_inbound(state, false); }
BENCHMARK(BM_InboundEventUnverified)->Unit(benchmark::kMillisecond);

// The floor: the check alone as the path makes it (the id recomputed, the signature checked
// against the author's key already in curve form, as the path keeps recent authors' keys).
void BM_InboundVerificationOnly(benchmark::State& state) {
  const Sample& s = sample();
  const nostr::XOnlyPublicKey author = s.events.front().pubkey.xonly().value();
  for (auto _ : state) {
    for (const nostr::Event& event : s.events) {
      const bool ok =
          nostr::has_valid_id(event) && nostr::verify_schnorr(author, event.id.bytes, event.sig);
      benchmark::DoNotOptimize(ok);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.events.size()));
}
BENCHMARK(BM_InboundVerificationOnly)->Unit(benchmark::kMillisecond);

// The check with the author's key read into curve form every time (what a lone check costs).
void BM_InboundVerificationWithKeyRead(benchmark::State& state) {
  const Sample& s = sample();
  for (auto _ : state) {
    for (const nostr::Event& event : s.events) {
      const bool ok = nostr::has_valid_id(event) && nostr::has_valid_signature(event);
      benchmark::DoNotOptimize(ok);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.events.size()));
}
BENCHMARK(BM_InboundVerificationWithKeyRead)->Unit(benchmark::kMillisecond);

// Parsing alone (JSON and event decoding), for the breakdown.
void BM_InboundParseOnly(benchmark::State& state) {
  const Sample& s = sample();
  for (auto _ : state) {
    for (const std::string& frame : s.frames) {
      benchmark::DoNotOptimize(relay::parse_relay_message(frame));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.frames.size()));
}
BENCHMARK(BM_InboundParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
