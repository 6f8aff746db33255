// The background task under pressure from scripted relays that answer every REQ like a relay
// with stored events (each event from the filter's since on, then EOSE): a flood into a consumer
// that sleeps on every event, a connection cut while lost events are being fetched again, events
// dated in the future, and relay text that tries to forge or flood log lines.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "link_support.hpp"

namespace tavrel::relay {
namespace {

using namespace test;
using log::Level;
using Peer = tavrel::test::RelayPeer;

RelayCommand subscribe(base::Uuid channel) {
  return RelayCommand{RelayCommand::Subscribe{channel, std::nullopt, 100, false}};
}

std::uint64_t since_of(const std::string& req) {
  return frame_json(req)[2]["since"].get<std::uint64_t>();
}

// Events of channel A stored by a relay, with their EVENT frames rendered once.
struct Stored {
  explicit Stored(std::vector<nostr::Event> all) : events(std::move(all)) {
    const std::string prefix = R"(["EVENT",")" + channel_sub_id(channel_a()) + R"(",)";
    for (const nostr::Event& e : events) frames.push_back(prefix + e.as_json() + "]");
  }
  std::vector<nostr::Event> events;
  std::vector<std::string> frames;
};

// Answers each REQ with the stored events from its since on and EOSE; every REQ is recorded.
// `cut_after`: the connection is dropped once that many events were sent on it (the relay
// process killed mid-flood), or when that many REQs arrived (`cut_at_req`).
void serve_stored(Peer& peer, const Stored& stored, FrameLog& reqs,
                  std::size_t cut_after = SIZE_MAX, std::size_t cut_at_req = SIZE_MAX) {
  accept_auth(peer);
  std::size_t sent = 0;
  std::size_t req_count = 0;
  while (auto frame = peer.read_text()) {
    if (!frame->starts_with(R"(["REQ")")) continue;
    reqs.push(*frame);
    if (++req_count == cut_at_req) return;
    const std::uint64_t since = since_of(*frame);
    for (std::size_t i = 0; i < stored.events.size(); ++i) {
      if (stored.events[i].created_at < since) continue;
      peer.send_text(stored.frames[i]);
      if (++sent == cut_after) return;
    }
    peer.send_text(R"(["EOSE",")" + channel_sub_id(channel_a()) + R"("])");
  }
}

// What a consumer was handed: deliveries per event id.
struct Deliveries {
  std::map<nostr::EventId, std::size_t> per_id;
  std::size_t total = 0;
  void add(const TavrelEvent& item) {
    ++per_id[item.event.id];
    ++total;
  }
};

// A main loop that spends `pause` on every event: takes events until `distinct` different ones
// arrived (or none came within the expectation limit), then stops the task and takes what is left.
Deliveries consume_slowly(runtime::Runtime& rt, BackgroundRun& bg, std::size_t distinct,
                          std::chrono::microseconds pause) {
  Deliveries seen;
  rt.block_on(owned([&]() -> runtime::awaitable<void> {
    while (seen.per_id.size() < distinct) {
      auto item = co_await runtime::with_timeout(kExpectWithin, bg.events.recv());
      if (!item || !*item) break;  // nothing came in time, or the task ended
      if (!**item) continue;       // the connection dropped
      seen.add(***item);
      std::this_thread::sleep_for(pause);  // the loop is busy: its thread is held
    }
  }));
  EXPECT_TRUE(send_command(rt, bg.commands, RelayCommand{RelayCommand::Shutdown{}}));
  EXPECT_TRUE(ended_within(rt, bg.task));
  while (auto rest = bg.events.try_recv()) {
    if (*rest) seen.add(**rest);
  }
  return seen;
}

std::vector<nostr::Event> messages(std::size_t count, std::uint64_t first_at) {
  std::vector<nostr::Event> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(channel_message(channel_a(), first_at + i));
  return out;
}

class Pressure : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::test::small_runtime()};
  FrameLog reqs;
};

TEST_F(Pressure, AFloodIntoASlowConsumerHandsEachEventOverExactlyOnce) {
  // More events than the dedup window holds, so re-requested events that were already handed
  // over cannot all be caught by the window.
  static const Stored stored(messages(13'000, 1'700'000'000));
  ConnectionScripts relay({[&](Peer& peer) { serve_stored(peer, stored, reqs); }});
  auto bg = start_background(rt, test_context(relay.url()), /*event_capacity=*/16);
  ASSERT_TRUE(bg);
  ASSERT_TRUE(send_command(rt, bg->commands, subscribe(channel_a())));
  const Deliveries seen =
      consume_slowly(rt, *bg, stored.events.size(), std::chrono::microseconds(50));
  EXPECT_EQ(seen.per_id.size(), stored.events.size());
  EXPECT_EQ(seen.total, stored.events.size()) << "duplicates were handed over";
  // One re-request at a time: each REQ after the first waited for its predecessor's EOSE, so a
  // flood asks again only a few times, not once per dropped event.
  EXPECT_LT(reqs.frames().size(), 50u);
}

TEST_F(Pressure, EventsLostBeforeAReRequestWasAnsweredAreAskedForAgainAfterAReconnect) {
  static const Stored stored(messages(10, 1000));
  // First connection: everything, EOSE, then the re-request of the lost events is cut off by a
  // dropped connection before any of them was sent again.
  ConnectionScripts relay({[&](Peer& peer) { serve_stored(peer, stored, reqs, SIZE_MAX, 2); },
                           [&](Peer& peer) { serve_stored(peer, stored, reqs); }});
  auto bg = start_background(rt, test_context(relay.url()), /*event_capacity=*/1);
  ASSERT_TRUE(bg);
  ASSERT_TRUE(send_command(rt, bg->commands, subscribe(channel_a())));
  // The consumer takes nothing until the new connection has asked again.
  const auto frames = reqs.wait_for(3);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(since_of(frames[1]), 996u);  // from the oldest lost event (1001), less 5 s
  EXPECT_EQ(since_of(frames[2]), 996u) << "the lost time was forgotten when the REQ was sent";
  const Deliveries seen =
      consume_slowly(rt, *bg, stored.events.size(), std::chrono::microseconds(10));
  EXPECT_EQ(seen.per_id.size(), stored.events.size());
  EXPECT_EQ(seen.total, stored.events.size());
}

TEST_F(Pressure, AFloodCutMidwayByTheRelayLosesNothingAndRepeatsNothing) {
  static const Stored stored(messages(3'000, 1'700'000'000));
  ConnectionScripts relay({[&](Peer& peer) { serve_stored(peer, stored, reqs, 1'500); },
                           [&](Peer& peer) { serve_stored(peer, stored, reqs); }});
  auto bg = start_background(rt, test_context(relay.url()), /*event_capacity=*/16);
  ASSERT_TRUE(bg);
  ASSERT_TRUE(send_command(rt, bg->commands, subscribe(channel_a())));
  const Deliveries seen =
      consume_slowly(rt, *bg, stored.events.size(), std::chrono::microseconds(50));
  EXPECT_EQ(seen.per_id.size(), stored.events.size());
  EXPECT_EQ(seen.total, stored.events.size());
}

TEST_F(Pressure, AnEventDatedInTheFutureIsHandedOverButNeverMovesTheSincePastNow) {
  static const nostr::Event ordinary = channel_message(channel_a(), 1000);
  for (const std::uint64_t future : {std::uint64_t{0}, std::uint64_t{3600}, UINT64_MAX}) {
    SCOPED_TRACE(future);
    // On a loaded machine the first connection can be lost before the subscription's REQ went
    // out; the REQs then come before any event was seen and show nothing. Such a run is tried
    // again, a few times at most.
    bool checked = false;
    for (int attempt = 0; attempt < 3 && !checked; ++attempt) {
      FrameLog log;
      const auto now = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count());
      const std::uint64_t at = future == UINT64_MAX ? future : now + future;
      const Stored stored({ordinary, channel_message(channel_a(), at)});
      ConnectionScripts relay({[&](Peer& peer) { serve_stored(peer, stored, log, 2); },
                               [&](Peer& peer) { serve_stored(peer, stored, log); }});
      // The first connection sends both events and is then dropped; the second asks again.
      auto bg = start_background(rt, test_context(relay.url()), /*event_capacity=*/16);
      ASSERT_TRUE(bg);
      ASSERT_TRUE(send_command(rt, bg->commands, subscribe(channel_a())));
      const auto frames = log.wait_for(2);
      ASSERT_EQ(frames.size(), 2u);
      const Deliveries seen = consume_slowly(rt, *bg, 2, std::chrono::microseconds(0));
      EXPECT_EQ(seen.per_id.size(), 2u);  // the future event is kept
      if (since_of(frames[1]) < ordinary.created_at) continue;  // asked before any event came
      const auto later = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count());
      EXPECT_LE(since_of(frames[1]), later - 5);
      EXPECT_GE(since_of(frames[1]), now - 5);
      checked = true;
    }
    EXPECT_TRUE(checked) << "no run asked again after the events had come";
  }
}

// Relay text in log lines: control characters escaped, long texts cut with their length, and a
// burst of identical notices written as one line and a count (when the task ends, at the latest).
TEST_F(Pressure, RelayTextCannotForgeOrFloodLogLines) {
  const std::string forged = "x\n2026-01-01T00:00:00Z ERROR tavrel_acp::relay: FORGED";
  const std::string unparsable(500'000, '[');
  const std::string marker_frame =
      R"(["EVENT",")" + channel_sub_id(channel_a()) + R"(",)" + channel_message(channel_a()).as_json() +
      "]";
  Latch done;
  ConnectionScripts relay({[&](Peer& peer) {
    accept_auth(peer);
    peer.send_text(nlohmann::json::array({"NOTICE", forged}).dump());
    peer.send_text(nlohmann::json::array({"CLOSED", "sub\nid", forged}).dump());
    peer.send_text(unparsable);
    for (int i = 0; i < 1000; ++i) peer.send_text(R"(["NOTICE","slow down"])");
    peer.send_text(R"(["NOTICE","last"])");
    peer.send_text(marker_frame);
    done.wait();
  }});
  log::CaptureSink logs;
  auto bg = start_background(rt, test_context(relay.url()));
  ASSERT_TRUE(bg);
  // Frames are handled in arrival order: once the event sent last arrives, all were handled.
  const auto marker = recv_within(rt, bg->events);
  ASSERT_TRUE(marker && *marker && **marker);
  ASSERT_TRUE(send_command(rt, bg->commands, RelayCommand{RelayCommand::Shutdown{}}));
  EXPECT_TRUE(ended_within(rt, bg->task));
  done.open();

  std::size_t notices = 0;
  for (const log::Record& record : logs.records()) {
    const std::string line = log::render(record);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
    if (record.message.starts_with("relay NOTICE")) ++notices;
  }
  EXPECT_EQ(notices, 3u);  // the forged one, "slow down", "last"
  EXPECT_TRUE(logs.contains(Level::kWarn, kRelayLogTarget,
                            "repeated 999 more time(s) within 60s: relay NOTICE: slow down"));
  bool cut = false;
  for (const std::string& line : relay_logs(logs, Level::kWarn)) {
    cut |= line.starts_with("failed to parse relay message: ") &&
           line.ends_with("… (500000 bytes)");
  }
  EXPECT_TRUE(cut);
}

// A relay that streams events with broken signatures (forged in someone's name): each is dropped,
// and the log holds one line for the first and one count for the rest, not a line per event.
TEST_F(Pressure, AFloodOfForgedEventsIsLoggedAsOneLineAndACount) {
  constexpr std::size_t kForged = 10'000;
  const std::string prefix = R"(["EVENT",")" + channel_sub_id(channel_a()) + R"(",)";
  const nostr::Event real = channel_message(channel_a());
  std::vector<std::string> forged;
  forged.reserve(kForged);
  for (std::size_t i = 0; i < kForged; ++i) {
    nostr::Event event = real;
    event.sig.bytes[i % 64] ^= static_cast<std::uint8_t>(1u << (i / 64 % 8));
    forged.push_back(prefix + event.as_json() + "]");
  }
  const std::string marker_frame = prefix + channel_message(channel_a()).as_json() + "]";
  Latch done;
  ConnectionScripts relay({[&](Peer& peer) {
    accept_auth(peer);
    for (const std::string& frame : forged) peer.send_text(frame);
    peer.send_text(marker_frame);
    done.wait();
  }});
  log::CaptureSink logs;
  auto bg = start_background(rt, test_context(relay.url()));
  ASSERT_TRUE(bg);
  // Every forged event is checked first: a sanitized build on a busy machine takes its time.
  constexpr auto kFloodHandledWithin = std::chrono::seconds(60);
  const auto marker = recv_within(rt, bg->events, kFloodHandledWithin);
  ASSERT_TRUE(marker && *marker && **marker);
  EXPECT_NE((**marker)->event.id, real.id);  // no forged copy got through
  ASSERT_TRUE(send_command(rt, bg->commands, RelayCommand{RelayCommand::Shutdown{}}));
  EXPECT_TRUE(ended_within(rt, bg->task));
  done.open();

  const std::vector<std::string> warnings = relay_logs(logs, Level::kWarn);
  EXPECT_EQ(count_prefixed(warnings, "dropping event " + real.id.to_hex()), 1u);
  // Each line of a kind after the first within the interval is counted; all of them arrived
  // long before an interval could end, so one count holds them all.
  EXPECT_TRUE(logs.contains(Level::kWarn, kRelayLogTarget,
                            "repeated " + std::to_string(kForged - 1) +
                                " more time(s) within 60s: dropping event {} from subscription "
                                "{}: signature does not verify"));
  EXPECT_LE(warnings.size(), 4u);
}

}  // namespace
}  // namespace tavrel::relay
