// The C++ side of bench/relay_flood_bench.mjs and bench/relay_pressure_bench.mjs: a small main
// loop on the relay handle that subscribes to one channel and counts the events it is handed
// (each deduplicated and verified by the relay client), then prints what it saw as one JSON line.
//
//   relay_flood_driver <relay url> <channel uuid> <count> [<worker threads>]
//                      [--consumer-us <n>] [--settle-ms <n>]
//       connects (NIP-42, a fresh key), subscribes from the sample's first message, waits for
//       <count> distinct events (at most 120 s) and prints {"received": n, "delivered": d,
//       "duplicates": d - n, "ms": t, "peak_rss_kb": k}, t being the time from the subscription
//       to the last new event and k the process's peak resident memory; exit status 0 when all
//       arrived, each once. The runtime has the kit's default number of worker threads unless
//       one is given. --consumer-us spends that long on every event handed over (a busy main
//       loop); --settle-ms keeps taking events that long after the last new one, so that late
//       duplicates are counted too.
//   relay_flood_driver --generate <count> <channel uuid> <file>
//       writes <count> signed chat messages of the channel, one JSON event per line (the flood
//       relay's sample; nostr-tools verifies every one of them on its side).
#include <chrono>
#include <cstdio>
#include <cstring>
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
  std::size_t delivered = 0;
  double ms = 0;
  std::string error;
};

struct Pace {
  std::chrono::microseconds per_event{0};
  std::chrono::milliseconds settle{0};
};

// The work of a busy main loop on one event: the thread is kept, as a loop busy with it would.
void consume(std::chrono::microseconds per_event) {
  if (per_event.count() == 0) return;
  const auto until = Clock::now() + per_event;
  while (Clock::now() < until) {
  }
}

// VmHWM of /proc/self/status, in kB (0 when it cannot be read).
long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

runtime::awaitable<Outcome> flood(std::string url, base::Uuid channel, std::size_t count,
                                  Pace pace) {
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
  auto last_new = Clock::now();
  std::optional<runtime::Deadline> settled;
  for (;;) {
    if (seen.size() >= count && !settled) settled.emplace(Clock::now() + pace.settle);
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
      const auto limit = select.add(settled ? &*settled : &out_of_time);
      if (co_await select.wait() == limit) break;
      auto taken = select.take(next);
      if (!taken) break;  // the background task ended
      item = std::move(*taken);
    }
    if (!item) continue;
    ++outcome.delivered;
    consume(pace.per_event);
    if (seen.insert(item->event.id.to_hex()).second && seen.size() <= count) last_new = Clock::now();
  }
  outcome.received = seen.size();
  outcome.ms = std::chrono::duration<double, std::milli>(last_new - started).count();
  co_await handle.shutdown();
  co_return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  log::init_from_env();
  std::vector<std::string> args;
  Pace pace;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--consumer-us") == 0 && i + 1 < argc) {
      pace.per_event = std::chrono::microseconds(std::stoul(argv[++i]));
    } else if (std::strcmp(argv[i], "--settle-ms") == 0 && i + 1 < argc) {
      pace.settle = std::chrono::milliseconds(std::stoul(argv[++i]));
    } else {
      args.emplace_back(argv[i]);
    }
  }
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
  const Outcome outcome = rt.block_on(flood(args[0], *channel, count, pace));
  if (!outcome.error.empty()) {
    std::cerr << "relay_flood_driver: " << outcome.error << '\n';
    return 1;
  }
  std::printf(
      "{\"received\": %zu, \"delivered\": %zu, \"duplicates\": %zu, \"ms\": %.1f, "
      "\"peak_rss_kb\": %ld}\n",
      outcome.received, outcome.delivered, outcome.delivered - outcome.received, outcome.ms,
      peak_rss_kb());
  return outcome.received == count && outcome.delivered == count ? 0 : 1;
}
