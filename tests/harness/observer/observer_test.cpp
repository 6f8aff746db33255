/*
 * Exercises the in-process observer bus. Each emit takes the next sequence number, starting at 1,
 * and lands in a replay buffer that keeps the newest 1000 events. Subscribers are pushed only what
 * comes after they subscribe, so the backlog has to come from a snapshot. A subscriber whose queue
 * overflows is told how many events it lost. The tests also cover the JSON form, with its fixed
 * member order and optional startedAt, emitters on many threads sharing copied handles, and a
 * replay lock poisoned by a failing holder.
 */
#include "observer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/time_text.hpp"

namespace tavrel::observer {
namespace {

// Walks the ordered object in its stored order, so a test can assert the order of members as well
// as their names.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Two events plus 999 more make 1001. With room for 1000, number 1 is dropped, leaving numbers 2
// through 1001.
TEST(ObserverBusTest, SequenceNumbersStartAtOneAndTheBufferKeepsTheNewest1000) {
  auto bus = ObserverHandle::in_process();
  bus.emit("harness_started", std::nullopt, {}, nlohmann::json::object());
  bus.emit("agent_initialized", 0, {}, nlohmann::json::object());
  auto first = bus.snapshot();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].seq, 1u);
  EXPECT_EQ(first[0].kind, "harness_started");
  EXPECT_EQ(first[1].seq, 2u);

  for (int i = 0; i < 999; ++i) bus.emit("acp_read", 0, {}, i);
  auto full = bus.snapshot();
  ASSERT_EQ(full.size(), 1000u);
  EXPECT_EQ(full.front().seq, 2u);
  EXPECT_EQ(full.back().seq, 1001u);
  for (std::size_t i = 1; i < full.size(); ++i) ASSERT_EQ(full[i].seq, full[i - 1].seq + 1);
}

TEST(ObserverBusTest, SubscribersGetOnlyLaterEventsAndTheBacklogComesFromTheSnapshot) {
  auto bus = ObserverHandle::in_process();
  bus.emit("harness_started", std::nullopt, {}, nullptr);  // nobody subscribed: still buffered
  auto rx = bus.subscribe();
  // Nothing is queued yet, so try_recv reports an empty queue rather than a lag.
  EXPECT_TRUE(rx.try_recv().error().empty());
  bus.emit("turn_started", 1, {}, nullptr);
  auto live = rx.try_recv();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ((*live)->seq, 2u);
  auto backlog = bus.snapshot();
  ASSERT_EQ(backlog.size(), 2u);
  EXPECT_EQ(backlog[0].kind, "harness_started");
  // The event emitted after subscribing is in both; its number identifies it.
  EXPECT_EQ(backlog[1].seq, (*live)->seq);
}

// A subscriber that never reads is sent 1005 events: it is told 5 were lost, and its next receive
// resumes at number 6, the oldest still held.
TEST(ObserverBusTest, ASubscriberFallingBehindIsToldHowManyEventsItMissed) {
  auto bus = ObserverHandle::in_process();
  auto rx = bus.subscribe();
  for (int i = 0; i < 1005; ++i) bus.emit("acp_write", 0, {}, i);
  auto lagged = rx.try_recv();
  ASSERT_FALSE(lagged.has_value());
  EXPECT_TRUE(lagged.error().lagged());
  EXPECT_EQ(lagged.error().missed, 5u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)->seq, 6u);
}

TEST(ObserverBusTest, JsonFormWithoutContextHasNullMembersAndNoStartedAt) {
  auto bus = ObserverHandle::in_process();
  // The payload is built with version before agents, yet the text lists agents first, because
  // payload keys come out sorted.
  bus.emit("harness_started", std::nullopt, {}, nlohmann::json{{"version", "1"}, {"agents", 2}});
  auto event = bus.snapshot().at(0);
  auto json = to_json(event);
  EXPECT_EQ(keys_of(json),
            (std::vector<std::string>{"seq", "timestamp", "kind", "agentIndex", "channelId",
                                      "sessionId", "turnId", "payload"}));
  EXPECT_TRUE(json["seq"].is_number_unsigned());
  for (const char* key : {"agentIndex", "channelId", "sessionId", "turnId"}) {
    EXPECT_TRUE(json[key].is_null()) << key;
  }
  EXPECT_EQ(to_json_text(event), "{\"seq\":1,\"timestamp\":\"" + event.timestamp +
                                     "\",\"kind\":\"harness_started\",\"agentIndex\":null,"
                                     "\"channelId\":null,\"sessionId\":null,\"turnId\":null,"
                                     "\"payload\":{\"agents\":2,\"version\":\"1\"}}");
}

TEST(ObserverBusTest, TurnContextCarriesChannelSessionTurnAndStartTime) {
  auto bus = ObserverHandle::in_process();
  // Parsed from braced upper-case text, the channel is rendered lower-case without braces.
  auto channel = base::Uuid::parse("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}");
  ASSERT_TRUE(channel.has_value());
  bus.emit("turn_completed", 3,
           context_for_turn(channel, "sess-1", "turn-9", "2026-12-14T09:00:00.5+00:00"),
           nlohmann::json{{"ok", true}});
  // context_for takes no start time, so startedAt is left out entirely, while the other four
  // context members are written as null when absent.
  bus.emit("session_resolved", std::nullopt, context_for(std::nullopt, "sess-2", std::nullopt),
           nullptr);
  auto events = bus.snapshot();
  ASSERT_EQ(events.size(), 2u);

  auto turn = to_json(events[0]);
  EXPECT_EQ(keys_of(turn),
            (std::vector<std::string>{"seq", "timestamp", "kind", "agentIndex", "channelId",
                                      "sessionId", "turnId", "startedAt", "payload"}));
  EXPECT_EQ(turn["agentIndex"], 3);
  EXPECT_EQ(turn["channelId"], "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(turn["sessionId"], "sess-1");
  EXPECT_EQ(turn["turnId"], "turn-9");
  EXPECT_EQ(turn["startedAt"], "2026-12-14T09:00:00.5+00:00");

  auto outside = to_json(events[1]);
  EXPECT_TRUE(outside["channelId"].is_null());
  EXPECT_EQ(outside["sessionId"], "sess-2");
  EXPECT_TRUE(outside["turnId"].is_null());
  EXPECT_FALSE(outside.contains("startedAt"));
  for (const auto& event : events) EXPECT_EQ(to_json_text(event), to_json(event).dump());
}

TEST(ObserverBusTest, TimestampIsUtcWithPlusZeroOffsetAndMinimalFraction) {
  auto bus = ObserverHandle::in_process();
  auto before = std::chrono::system_clock::now();
  bus.emit("turn_liveness", 0, {}, nlohmann::json::object());
  auto after = std::chrono::system_clock::now();
  auto stamp = bus.snapshot().at(0).timestamp;
  // The fraction is either absent or has 3, 6 or 9 digits, and the offset is always written
  // +00:00.
  static const std::regex form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  EXPECT_TRUE(std::regex_match(stamp, form)) << stamp;
  auto parsed = base::parse_rfc3339(stamp);
  ASSERT_TRUE(parsed.has_value());
  // The parsed stamp must lie between the clock readings taken around the emit.
  EXPECT_GE(*parsed, std::chrono::floor<std::chrono::nanoseconds>(before));
  EXPECT_LE(*parsed, after);
}

// Emitters on many threads: every number is used exactly once.
TEST(ObserverBusTest, ConcurrentEmittersGetUniqueNumbers) {
  auto bus = ObserverHandle::in_process();
  std::vector<std::thread> emitters;
  for (int t = 0; t < 8; ++t) {
    // Each thread captures its own copy of the handle, and all the copies feed one bus.
    emitters.emplace_back([bus] {
      for (int i = 0; i < 100; ++i) bus.emit("acp_read", 0, {}, i);
    });
  }
  for (auto& t : emitters) t.join();
  std::set<std::uint64_t> seqs;
  for (const auto& e : bus.snapshot()) seqs.insert(e.seq);
  // All 800 events fit in the 1000-event buffer, so 800 distinct numbers running from 1 to 800
  // show that none was skipped or repeated.
  ASSERT_EQ(seqs.size(), 800u);
  EXPECT_EQ(*seqs.begin(), 1u);
  EXPECT_EQ(*seqs.rbegin(), 800u);
}

TEST(ObserverBusTest, AfterAHolderFailsTheBufferIsSkippedButSubscribersStillGetEvents) {
  auto bus = ObserverHandle::in_process();
  bus.emit("harness_started", std::nullopt, {}, nullptr);
  // A thread takes the replay lock through the shared inner state and throws while still holding
  // it, which poisons the lock.
  std::thread([inner = bus.inner()] {
    try {
      auto held = inner->replay.lock();
      throw std::runtime_error("task failed while holding the buffer");
    } catch (const std::runtime_error&) {
    }
  }).join();
  ASSERT_TRUE(bus.inner()->replay.is_poisoned());

  log::CaptureSink capture;
  auto rx = bus.subscribe();
  bus.emit("turn_error", 0, {}, nullptr);
  auto live = rx.try_recv();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ((*live)->kind, "turn_error");
  // From then on the buffer is skipped on append and on read, so even the event buffered before
  // the failure is gone from the snapshot, while the live subscriber still receives turn_error.
  EXPECT_TRUE(bus.snapshot().empty());
  const std::string warning =
      "observer replay buffer lock poisoned: poisoned lock: another task failed inside";
  // Once for the skipped append, once for the snapshot.
  EXPECT_EQ(capture.find(log::Level::kWarn, "observer", warning).size(), 2u);
}

}  // namespace
}  // namespace tavrel::observer
