// Cost of the Nostr operations every signed or sealed record pays: event id, signing,
// verification (id and signature, as a received event is checked), and NIP-44 sealing and
// opening of a 1 KiB text. bench/nostr_tools_bench.mjs times the same operations in nostr-tools.
#include <benchmark/benchmark.h>

#include "nostr/event.hpp"
#include "nostr/nip44.hpp"

namespace {

using namespace tavrel::nostr;

constexpr std::size_t kSealedTextBytes = 1024;

// A typical chat reply: a channel tag, a thread reference, a mention, a short text.
EventTemplate sample_template() {
  return EventTemplate{
      9,
      "Here is the summary you asked for: the build is green and the release "
      "notes are in the channel canvas. \xf0\x9f\x9a\x80",
      {Tag{"h", "0f8fad5b-d9cb-469f-a165-70867728950e"}, Tag{"e", std::string(64, 'a'), "", "root"},
       Tag{"e", std::string(64, 'b'), "", "reply"}, Tag{"p", std::string(64, 'c')}},
      1700000000};
}

const Keys& bench_keys() {
  static const Keys keys =
      Keys::parse("67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa").value();
  return keys;
}

void BM_EventId(benchmark::State& state) {
  const Event ev = sign_event(sample_template(), bench_keys()).value();
  for (auto _ : state) benchmark::DoNotOptimize(compute_event_id(ev));
}
BENCHMARK(BM_EventId);

void BM_SignEvent(benchmark::State& state) {
  const EventTemplate t = sample_template();
  for (auto _ : state) benchmark::DoNotOptimize(sign_event(t, bench_keys()));
}
BENCHMARK(BM_SignEvent);

void BM_VerifyEvent(benchmark::State& state) {
  const Event ev = sign_event(sample_template(), bench_keys()).value();
  for (auto _ : state) {
    const bool ok = has_valid_id(ev) && has_valid_signature(ev);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyEvent);

const nip44::ConversationKey& bench_conversation_key() {
  static const nip44::ConversationKey key =
      nip44::get_conversation_key(bench_keys().secret_key(),
                                  Keys::parse(std::string(63, '0') + "2")->public_key())
          .value();
  return key;
}

void BM_Nip44Encrypt1KiB(benchmark::State& state) {
  const std::string text(kSealedTextBytes, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(nip44::encrypt(bench_conversation_key(), text));
}
BENCHMARK(BM_Nip44Encrypt1KiB);

void BM_Nip44Decrypt1KiB(benchmark::State& state) {
  const std::string payload =
      nip44::encrypt(bench_conversation_key(), std::string(kSealedTextBytes, 'x')).value();
  for (auto _ : state) benchmark::DoNotOptimize(nip44::decrypt(bench_conversation_key(), payload));
}
BENCHMARK(BM_Nip44Decrypt1KiB);

}  // namespace
