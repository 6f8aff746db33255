// Shared pieces of the event queue tests: a clock the test moves by hand, events named by short
// texts (the name is spelt into the event id, so batches and views read back as names), and the
// queue's log lines as rendered.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "queue/event_queue.hpp"

namespace tavrel::queue::test {

using namespace std::chrono_literals;

inline const base::Uuid kChannelA = *base::Uuid::parse("0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
inline const base::Uuid kChannelB = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");
inline const std::string kA = "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
inline const std::string kB = "11111111-2222-4333-8444-555555555555";

// The event id whose bytes spell `name` (at most 32 bytes), as lower-case hex text.
inline nostr::EventId id_of(const std::string& name) {
  nostr::EventId id;
  for (std::size_t i = 0; i < name.size() && i < id.bytes.size(); ++i) {
    id.bytes[i] = static_cast<std::uint8_t>(name[i]);
  }
  return id;
}
inline std::string hex_id(const std::string& name) { return id_of(name).to_hex(); }
inline std::string name_of(const std::string& hex) {
  auto bytes = base::from_hex(hex);
  std::string out;
  if (!bytes) return "?";
  for (auto b : *bytes) {
    if (b == 0) break;
    out += static_cast<char>(b);
  }
  return out;
}

inline std::vector<std::string> names(const std::vector<BatchEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(name_of(e.event.id.to_hex()));
  return out;
}
inline std::vector<std::string> names(const std::vector<std::string>& hex_ids) {
  std::vector<std::string> out;
  for (const auto& h : hex_ids) out.push_back(name_of(h));
  return out;
}
inline std::vector<std::string> queued_names(const ChannelView& view) {
  std::vector<std::string> out;
  for (const auto& q : view.queued) out.push_back(name_of(q.id));
  return out;
}

inline std::vector<std::string> rendered(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records()) out.push_back(log::render(r));
  return out;
}

// The time the queue reads: moved only by the test.
struct TestTime {
  Instant mono = Instant{} + 1000h;
  // Half a second past a whole second: a jitter factor of exactly 1.
  std::chrono::system_clock::time_point wall =
      std::chrono::system_clock::time_point{} + 1'700'000'000s + 500ms;
};

class QueueTest : public ::testing::Test {
 protected:
  EventQueue make_queue(config::DedupMode mode = config::DedupMode::Queue) {
    auto t = time_;
    return EventQueue(mode, QueueClock{[t] { return t->mono; }, [t] { return t->wall; }});
  }

  // An event named `name`, created at `created_at`, queued now (or at `received_at`).
  QueuedEvent event(const std::string& name, std::uint64_t created_at = 1700000000,
                    const base::Uuid& channel = kChannelA) {
    QueuedEvent e;
    e.event.id = id_of(name);
    e.event.kind = 9;
    e.event.created_at = created_at;
    e.event.content = name;
    e.prompt_tag = "tag";
    e.received_at = time_->mono;
    e.channel = channel;
    return e;
  }

  void advance(std::chrono::nanoseconds d) { time_->mono += d; }
  Instant now() const { return time_->mono; }

  std::shared_ptr<TestTime> time_ = std::make_shared<TestTime>();
  log::CaptureSink sink_{"tavrel_acp::queue=debug"};
};

}  // namespace tavrel::queue::test
