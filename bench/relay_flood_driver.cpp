// The C++ side of bench/relay_flood_bench.mjs: a small main loop on the relay handle that
// subscribes to one channel and counts the distinct events it is handed (each deduplicated and
// verified by the relay client), then prints what it saw as one JSON line.
//
//   relay_flood_driver <relay url> <channel uuid> <count> [<worker threads>]
//       connects (NIP-42, a fresh key), subscribes from the sample's first message, waits for
//       <count> distinct events (at most 120 s) and prints {"received": n, "ms": t}, t being the
//       time from the subscription to the last event; exit status 0 when all arrived. The
//       runtime has the kit's default number of worker threads unless one is given.
//   relay_flood_driver --generate <count> <channel uuid> <file>
//       writes <count> signed chat messages of the channel, one JSON event per line (the flood
//       relay's sample; nostr-tools verifies every one of them on its side).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <unordered_set>

#include "base/log.hpp"
#include "relay/harness_relay.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

constexpr auto kFloodLimit = std::chrono::seconds(120);
// Creation time of the sample's first message; the n-th is this plus n seconds.
constexpr std::uint64_t kSampleStart = 1'700'000'000;

int generate(std::size_t count, const base::Uuid& channel, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const nostr::Keys keys = nostr::Keys::generate();
  for (std::size_t i = 0; i < count; ++i) {
    nostr::EventTemplate t{9,
                           "flood message " + std::to_string(i) +
                               ": the build is green and the release notes are in the canvas",
                           {nostr::Tag{"h", channel.to_string()}},
                           kSampleStart + i};
    out << nostr::sign_event(std::move(t), keys).value().as_json() << '\n';
  }
  return out.good() ? 0 : 1;
}

struct Outcome {
  std::size_t received = 0;
  double ms = 0;
  std::string error;
};

runtime::awaitable<Outcome> flood(std::string url, base::Uuid channel, std::size_t count) {
  Outcome outcome;
  auto keys = std::make_shared<const nostr::Keys>(nostr::Keys::generate());
  auto connected = co_await relay::HarnessRelay::connect(url, std::nullopt, keys);
  if (!connected) {
    outcome.error = connected.error().to_string();
    co_return outcome;
  }
  relay::HarnessRelay& handle = *connected;
  // The sample's messages are older than now: subscribe from their first one.
  auto watermark = co_await handle.set_startup_watermark(kSampleStart);
  if (!watermark) {
    outcome.error = watermark.error().to_string();
    co_return outcome;
  }
  const auto started = Clock::now();
  auto subscribed = co_await handle.subscribe_channel(channel, std::nullopt, false);
  if (!subscribed) {
    outcome.error = subscribed.error().to_string();
    co_return outcome;
  }
  std::unordered_set<std::string> seen;
  seen.reserve(count);
  const auto deadline = started + kFloodLimit;
  relay::EventReceiver& events = handle.events();
  runtime::Deadline out_of_time(deadline);
  while (seen.size() < count) {
    // Take what is waiting at once; wait (as a main loop does, on its sources together) only
    // when the channel is empty.
    std::optional<relay::TavrelEvent> item;  // empty: the connection dropped (it reconnects)
    if (auto ready = events.try_recv()) {
      item = std::move(*ready);
    } else if (ready.error() == runtime::TryRecvError::kDisconnected) {
      break;  // the background task ended
    } else {
      runtime::Select select;
      const auto next = select.add(events);
      const auto limit = select.add(out_of_time);
      if (co_await select.wait() == limit) break;
      auto taken = select.take(next);
      if (!taken) break;  // the background task ended
      item = std::move(*taken);
    }
    if (item) seen.insert(item->event.id.to_hex());
  }
  outcome.received = seen.size();
  outcome.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  co_await handle.shutdown();
  co_return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  log::init_from_env();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "--generate") {
    const auto channel = base::Uuid::parse(args[2]);
    if (!channel) return 2;
    return generate(std::stoul(args[1]), *channel, args[3]);
  }
  if (args.size() != 3 && args.size() != 4) {
    std::cerr << "usage: relay_flood_driver <relay url> <channel uuid> <count> [<workers>]\n"
                 "       relay_flood_driver --generate <count> <channel uuid> <file>\n";
    return 2;
  }
  const auto channel = base::Uuid::parse(args[1]);
  if (!channel) return 2;
  const std::size_t count = std::stoul(args[2]);
  runtime::Runtime::Options rt_options;
  if (args.size() == 4) rt_options.worker_threads = std::stoul(args[3]);
  runtime::Runtime rt(rt_options);
  const Outcome outcome = rt.block_on(flood(args[0], *channel, count));
  if (!outcome.error.empty()) {
    std::cerr << "relay_flood_driver: " << outcome.error << '\n';
    return 1;
  }
  std::printf("{\"received\": %zu, \"ms\": %.1f}\n", outcome.received, outcome.ms);
  return outcome.received == count ? 0 : 1;
}
