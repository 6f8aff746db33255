#include "harness/observer_mirror/publisher.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/observer.hpp"
#include "runtime/time.hpp"

namespace tavrel {
namespace {

using runtime::awaitable;
using std::chrono::milliseconds;

constexpr auto kTestPeriod = milliseconds(40);
constexpr auto kWaitLimit = std::chrono::seconds(10);

struct Published {
  runtime::Clock::time_point at;
  nostr::Event event;
};

struct PublisherTest : ::testing::Test {
  runtime::Runtime rt;
  std::shared_ptr<const nostr::Keys> agent = std::make_shared<const nostr::Keys>(nostr::Keys::generate());
  nostr::Keys owner = nostr::Keys::generate();

  RelayObserverPublisherSetup setup(observer::ObserverHandle bus, relay::CommandSender commands) {
    return RelayObserverPublisherSetup{std::move(bus),           relay::RelayEventPublisher(std::move(commands)),
                                       agent,                    owner.public_key(),
                                       owner.public_key().to_hex(), agent->public_key().to_hex(),
                                       kTestPeriod};
  }

  // The records the owner reads out of a frame, in order (a batch gives several).
  std::vector<nlohmann::json> open(const nostr::Event& frame) {
    EXPECT_EQ(frame.kind, 24200);
    EXPECT_EQ(frame.pubkey, agent->public_key());
    auto plain = core::observer::decrypt_observer_payload(owner, frame);
    EXPECT_TRUE(plain) << (plain ? "" : plain.error().to_string());
    if (!plain) return {};
    if ((*plain)["kind"] == "batch") return (*plain)["payload"]["events"].get<std::vector<nlohmann::json>>();
    return {*plain};
  }
};

awaitable<std::optional<Published>> next_published(relay::CommandReceiver& rx) {
  auto got = co_await runtime::with_timeout(kWaitLimit, rx.recv());
  if (!got || !*got) co_return std::nullopt;
  auto* publish = std::get_if<relay::RelayCommand::PublishEvent>(&(**got).value);
  if (!publish) co_return std::nullopt;
  co_return Published{runtime::Clock::now(), std::move(publish->event)};
}

std::shared_ptr<const observer::ObserverEvent> live_record(std::uint64_t seq) {
  observer::ObserverEvent e;
  e.seq = seq;
  e.timestamp = "2026-12-14T10:00:00.000000+00:00";
  e.kind = "turn_started";
  e.payload = {{"n", seq}};
  return std::make_shared<const observer::ObserverEvent>(std::move(e));
}

// Two records on the bus, each for a channel of its own (so each makes a frame of its own).
std::pair<std::optional<base::Uuid>, std::optional<base::Uuid>> emit_on_two_channels(
    observer::ObserverHandle& bus) {
  const auto a = base::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
  const auto b = base::Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");
  bus.emit("turn_started", 0, observer::context_for(a, std::nullopt, std::nullopt), {});
  bus.emit("turn_started", 1, observer::context_for(b, std::nullopt, std::nullopt), {});
  return {a, b};
}

TEST_F(PublisherTest, ReplaysThenForwardsLiveRecordsOnceEach) {
  auto bus = observer::ObserverHandle::in_process();
  for (int i = 1; i <= 40; ++i) bus.emit("acp_write", 0, {}, {{"n", i}});
  auto [tx, rx] = runtime::channel<relay::RelayCommand>(relay::kCommandChannelCapacity);

  std::vector<std::uint64_t> seqs;
  std::vector<Published> frames;
  rt.block_on([&]() -> awaitable<void> {
    auto task = spawn_relay_observer_publisher(rt.executor(), setup(bus, tx));
    bool live_sent = false;
    while (seqs.size() < 45) {
      auto got = co_await next_published(rx);
      if (!got) break;
      if (!live_sent) {
        // The task has subscribed (it sent the replay). Live records 38 to 45 straight into the
        // bus's channel: 38 to 40 were already replayed. Then the bus closes: no handle is left.
        for (std::uint64_t s = 38; s <= 45; ++s) bus.inner()->sender.send(live_record(s));
        bus = observer::ObserverHandle::in_process();
        live_sent = true;
      }
      for (const auto& r : open(got->event)) seqs.push_back(r["seq"].get<std::uint64_t>());
      frames.push_back(std::move(*got));
    }
    // Queue sent, bus closed: the task ends by itself.
    auto ended = co_await runtime::with_timeout(kWaitLimit, task.join());
    EXPECT_TRUE(ended);
  }());

  std::vector<std::uint64_t> want(45);
  for (std::uint64_t i = 0; i < 45; ++i) want[i] = i + 1;
  EXPECT_EQ(seqs, want);
  // Frames go out a period apart; each is seen here late by however long the test task waited to
  // run, which shortens the gap after it: half a period is left for that on a loaded machine (a
  // publisher that did not wait would leave no gap at all).
  for (std::size_t i = 1; i < frames.size(); ++i)
    EXPECT_GE(frames[i].at - frames[i - 1].at, kTestPeriod / 2);
  for (const auto& f : frames) {
    EXPECT_TRUE(f.event.tags.size() >= 2);
  }
}

TEST_F(PublisherTest, EveryRecordIsAFrameOfItsOwnWhenChannelsDiffer) {
  auto bus = observer::ObserverHandle::in_process();
  const auto [a, b] = emit_on_two_channels(bus);
  auto [tx, rx] = runtime::channel<relay::RelayCommand>(relay::kCommandChannelCapacity);
  std::vector<std::string> channels;
  rt.block_on([&]() -> awaitable<void> {
    auto task = spawn_relay_observer_publisher(rt.executor(), setup(bus, tx));
    for (int i = 0; i < 2; ++i) {
      auto got = co_await next_published(rx);
      if (!got) break;
      auto records = open(got->event);
      EXPECT_EQ(records.size(), 1u);
      if (!records.empty()) channels.push_back(records[0]["channelId"].get<std::string>());
    }
    task.abort();
    co_await task.join();
  }());
  EXPECT_EQ(channels, (std::vector<std::string>{a->to_string(), b->to_string()}));
}

// A relay that takes no command for a while holds up the frame being sent; the next frame still
// comes a full period after that one went out, not at once.
TEST_F(PublisherTest, AFrameHeldUpByAFullRelayLeavesAFullPeriodBeforeTheNext) {
  auto bus = observer::ObserverHandle::in_process();
  (void)emit_on_two_channels(bus);
  auto [tx, rx] = runtime::channel<relay::RelayCommand>(1);
  runtime::Clock::time_point released;
  std::vector<Published> frames;
  rt.block_on([&]() -> awaitable<void> {
    auto full = co_await tx.send(relay::RelayCommand{relay::RelayCommand::Shutdown{}});
    EXPECT_TRUE(full);  // the relay's command queue is full
    auto task = spawn_relay_observer_publisher(rt.executor(), setup(bus, tx));
    co_await runtime::sleep(3 * kTestPeriod);  // the first frame waits for room meanwhile
    (void)co_await rx.recv();
    released = runtime::Clock::now();
    for (int i = 0; i < 2; ++i) {
      auto got = co_await next_published(rx);
      if (!got) break;
      frames.push_back(std::move(*got));
    }
    task.abort();
    co_await task.join();
  }());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_GE(frames[1].at - released, kTestPeriod / 2);
}

TEST_F(PublisherTest, RelayGoneLosesTheFrameWithAWarningAndGoesOn) {
  log::CaptureSink logs;
  auto bus = observer::ObserverHandle::in_process();
  bus.emit("turn_started", std::nullopt, {}, {});
  auto [tx, rx] = runtime::channel<relay::RelayCommand>(1);
  { auto dropped = std::move(rx); }  // the relay's task has ended
  rt.block_on([&]() -> awaitable<void> {
    auto task = spawn_relay_observer_publisher(rt.executor(), setup(bus, tx));
    bus = observer::ObserverHandle::in_process();
    auto ended = co_await runtime::with_timeout(kWaitLimit, task.join());
    EXPECT_TRUE(ended);
  }());
  bool warned = false;
  for (const auto& r : logs.records())
    warned = warned || (r.level == log::Level::kWarn && r.message.starts_with("relay observer event dropped: "));
  EXPECT_TRUE(warned);
}

TEST_F(PublisherTest, AFrameThatCannotBeBuiltIsDroppedAndTheNextOneTried) {
  log::CaptureSink logs;
  auto bus = observer::ObserverHandle::in_process();
  const auto a = base::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
  const auto b = base::Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");
  bus.emit("turn_started", 0, observer::context_for(a, std::nullopt, std::nullopt), {});
  bus.emit("turn_started", 0, observer::context_for(b, std::nullopt, std::nullopt), {});
  auto [tx, rx] = runtime::channel<relay::RelayCommand>(relay::kCommandChannelCapacity);
  auto bad = setup(bus, tx);
  bad.owner_key_hex = "not a key";
  rt.block_on([&]() -> awaitable<void> {
    auto task = spawn_relay_observer_publisher(rt.executor(), std::move(bad));
    bus = observer::ObserverHandle::in_process();
    auto ended = co_await runtime::with_timeout(kWaitLimit, task.join());
    EXPECT_TRUE(ended);
  }());
  int warnings = 0;
  for (const auto& r : logs.records())
    if (r.level == log::Level::kWarn && r.message.starts_with("failed to build relay observer event: ")) ++warnings;
  EXPECT_EQ(warnings, 2);  // both frames tried, one per tick
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace tavrel
