#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "run_progress/run_tracker.hpp"

namespace tavrel::run_progress {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

const Time kTimingT0 = Time(std::chrono::seconds(1'700'000'000));
Time timing_at_ms(std::int64_t ms) { return kTimingT0 + milliseconds(ms); }

RunTracker started_timing(bool quiet = false) {
  TrackerSeed seed{"run-1", "Fix it"};
  seed.quiet = quiet;
  RunTracker tracker(std::move(seed), kTimingT0);
  tracker.start(kTimingT0);
  return tracker;
}

json timing_read_call(const std::string& id) {
  return {{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", "Read " + id + ".cpp"},
          {"kind", "read"}, {"locations", json::array({{{"path", id + ".cpp"}}})}};
}

json completed(const std::string& id) {
  return {{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", "completed"}};
}

json timing_progress_call(const std::string& id, json input) {
  return {{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", "update_plan"},
          {"rawInput", std::move(input)}};
}

std::vector<Frame> frames_of(const std::vector<Effect>& effects) {
  std::vector<Frame> frames;
  for (const Effect& effect : effects) {
    if (const Frame* frame = std::get_if<Frame>(&effect)) frames.push_back(*frame);
  }
  return frames;
}

std::vector<RunPost> posts_of(const std::vector<Effect>& effects) {
  std::vector<RunPost> posts;
  for (const Effect& effect : effects) {
    if (const RunPost* post = std::get_if<RunPost>(&effect)) posts.push_back(*post);
  }
  return posts;
}

TEST(RunTimingTest, StepFramesFollowSpacingAndBudget) {
  RunTracker tracker = started_timing();
  FrameBudget budget;
  // The Started frame goes out at once; step frames wait for the next slot.
  auto first = frames_of(tracker.poll(kTimingT0, budget));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].event.type, EventType::Started);
  EXPECT_EQ(first[0].event.seq, 1u);
  EXPECT_EQ(first[0].event.title, "Fix it");
  EXPECT_EQ(first[0].event.heartbeat_s, 10u);
  EXPECT_TRUE(base::Uuid::parse(first[0].event.event_id));

  // A new tool step every 100 ms: step frames 500 ms apart while the six tokens last, then one
  // for each new token, every 4 s, each showing the newest step.
  std::vector<std::pair<std::int64_t, std::string>> published;
  int calls = 0;
  for (std::int64_t t = 100; t <= 14'000; t += 100) {
    tracker.session_update(timing_read_call("t" + std::to_string(++calls)), timing_at_ms(t));
    for (const Frame& frame : frames_of(tracker.poll(timing_at_ms(t), budget))) {
      ASSERT_EQ(frame.event.type, EventType::Step);
      published.emplace_back(t, frame.event.step->label);
      EXPECT_EQ(frame.event.step->label, "Reading t" + std::to_string(calls) + ".cpp");
    }
  }
  std::vector<std::int64_t> times;
  for (const auto& [t, label] : published) times.push_back(t);
  EXPECT_EQ(times, (std::vector<std::int64_t>{500, 1000, 1500, 2000, 2500, 3000, 4500, 8500, 12'500}));
}

TEST(RunTimingTest, NextDeadline) {
  RunTracker tracker = started_timing();
  FrameBudget budget;
  EXPECT_EQ(tracker.next_deadline(kTimingT0, budget), kTimingT0);  // urgent drafts wait
  tracker.poll(kTimingT0, budget);
  EXPECT_EQ(tracker.next_deadline(timing_at_ms(10), budget),
            timing_at_ms(500));  // the Thinking step's slot
  ASSERT_EQ(frames_of(tracker.poll(timing_at_ms(500), budget)).size(), 1u);
  EXPECT_EQ(tracker.next_deadline(timing_at_ms(510), budget),
            timing_at_ms(240'000));  // only the stall
  // A step that starts within 500 ms of the last frame waits for the next slot.
  tracker.session_update(timing_read_call("a"), timing_at_ms(600));
  EXPECT_EQ(tracker.next_deadline(timing_at_ms(600), budget), timing_at_ms(1000));
  EXPECT_TRUE(frames_of(tracker.poll(timing_at_ms(800), budget)).empty());
  ASSERT_EQ(frames_of(tracker.poll(timing_at_ms(1000), budget)).size(), 1u);
  // Thinking 300 ms after the step closed comes before the next slot.
  tracker.session_update(completed("a"), timing_at_ms(1100));
  EXPECT_EQ(tracker.next_deadline(timing_at_ms(1100), budget), timing_at_ms(1400));
  // Without a token a waiting step waits for the next one to be earned.
  FrameBudget empty = FrameBudget::with(4000, 6);
  empty.tokens = 0;
  empty.last_refill = kTimingT0;
  EXPECT_TRUE(frames_of(tracker.poll(timing_at_ms(1400), empty)).empty());
  ASSERT_TRUE(tracker.model().thinking);
  EXPECT_EQ(tracker.next_deadline(timing_at_ms(1400), empty), timing_at_ms(4000));
  EXPECT_EQ(empty.tokens, 0u);
  // The acknowledgement is due 20 s in (first activity at 600 ms); ended runs have no deadline.
  EXPECT_EQ(tracker.next_deadline(timing_at_ms(1400), budget), timing_at_ms(1500));
  tracker.poll(timing_at_ms(1500), budget);
  EXPECT_EQ(tracker.next_deadline(timing_at_ms(1500), budget), timing_at_ms(20'000));
  tracker.finish({std::nullopt, false, run_emitter::OutcomeStatus::kCompleted, std::nullopt},
                 timing_at_ms(4100));
  tracker.poll(timing_at_ms(4100), budget);
  EXPECT_EQ(tracker.next_deadline(timing_at_ms(4200), budget), std::nullopt);
}

TEST(RunTimingTest, ThinkingIsDatedBackToIdleness) {
  RunTracker tracker = started_timing();
  FrameBudget budget;
  tracker.session_update(timing_read_call("a"), timing_at_ms(100));
  tracker.session_update(completed("a"), timing_at_ms(200));
  tracker.advance(timing_at_ms(499));
  EXPECT_FALSE(tracker.model().thinking);
  tracker.advance(timing_at_ms(500));
  ASSERT_TRUE(tracker.model().thinking);
  EXPECT_EQ(tracker.model().thinking->started_at, timing_at_ms(200));
  EXPECT_EQ(tracker.model().pending_step->at, timing_at_ms(200));
}

TEST(RunTimingTest, AcknowledgementPost) {
  struct Case {
    const char* name;
    bool quiet;
    std::optional<std::int64_t> ack_at;       // progress-tool ack
    std::optional<std::int64_t> activity_at;  // first tool call
    std::optional<std::int64_t> posted_at;
    std::string text;
  };
  const Case cases[] = {
      {"agent ack", false, 2000, std::nullopt, 8000, "Fixing it."},
      {"default", false, std::nullopt, 19'500, 20'500, std::string(kDefaultAck)},
      {"default late activity", false, std::nullopt, 30'000, 31'000, std::string(kDefaultAck)},
      {"no activity", false, std::nullopt, std::nullopt, std::nullopt, ""},
      {"quiet", true, 2000, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    RunTracker tracker = started_timing(c.quiet);
    FrameBudget budget = FrameBudget::with(100, 1000);
    std::optional<std::int64_t> posted;
    std::string text;
    bool ack_in_plan_frame = false;
    for (std::int64_t t = 0; t <= 60'000; t += 100) {
      if (c.ack_at == t)
        tracker.session_update(timing_progress_call("p", {{"ack", "Fixing it."}}), timing_at_ms(t));
      if (c.activity_at == t) tracker.session_update(timing_read_call("a"), timing_at_ms(t));
      const auto effects = tracker.poll(timing_at_ms(t), budget);
      for (const Frame& frame : frames_of(effects)) {
        if (frame.event.type == EventType::Plan && frame.event.ack == "Fixing it.") ack_in_plan_frame = true;
      }
      for (const RunPost& post : posts_of(effects)) {
        EXPECT_FALSE(posted) << c.name;  // at most once
        EXPECT_EQ(post.kind, RunPost::Kind::Ack) << c.name;
        posted = t;
        text = post.text;
      }
    }
    EXPECT_EQ(posted, c.posted_at) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(ack_in_plan_frame, c.ack_at.has_value()) << c.name;
  }
}

TEST(RunTimingTest, StallAndRecovery) {
  for (const char* chunk : {"agent_thought_chunk", "agent_message_chunk"}) {
    RunTracker tracker = started_timing();
    FrameBudget budget;
    tracker.poll(kTimingT0, budget);
    tracker.session_update(timing_read_call("a"), timing_at_ms(1000));
    tracker.poll(timing_at_ms(240'999), budget);
    EXPECT_EQ(tracker.model().state, RunState::Working);
    auto frames = frames_of(tracker.poll(timing_at_ms(241'000), budget));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].event.type, EventType::Stalled);
    EXPECT_EQ(frames[0].event.state, RunState::Stalled);
    EXPECT_EQ(frames[0].event.stall,
              (Stall{timing_at_ms(1000), "Reading a.cpp", StallAction::Checking}));
    tracker.session_update(
        {{"sessionUpdate", chunk}, {"content", {{"type", "text"}, {"text", "hm"}}}},
        timing_at_ms(250'000));
    frames = frames_of(tracker.poll(timing_at_ms(250'000), budget));
    ASSERT_EQ(frames.size(), 1u) << chunk;
    EXPECT_EQ(frames[0].event.type, EventType::Heartbeat) << chunk;
    EXPECT_EQ(frames[0].event.state, RunState::Working) << chunk;
    EXPECT_FALSE(frames[0].snapshot.stall) << chunk;
  }
}

TEST(RunTimingTest, EventTimesNeverGoBackwards) {
  RunTracker tracker = started_timing();
  FrameBudget budget;
  tracker.poll(timing_at_ms(1000), budget);  // Started dated 0, step frame at 1000
  const Frame plan = tracker.emit(
      Draft{Draft::Kind::Plan, timing_at_ms(500), std::nullopt, std::nullopt}, timing_at_ms(1200));
  EXPECT_EQ(plan.event.at, tracker.model().last_event_at);
  EXPECT_GE(plan.event.at, timing_at_ms(0));
  const Frame later =
      tracker.emit(Draft{Draft::Kind::Heartbeat, timing_at_ms(100), std::nullopt, std::nullopt},
                   timing_at_ms(1300));
  EXPECT_EQ(later.event.at, plan.event.at);
  EXPECT_EQ(later.event.seq, plan.event.seq + 1);
  EXPECT_EQ(later.snapshot.updated_at, timing_at_ms(1300));
  // A finished run's last frame carries its outcome and usage.
  tracker.finish({std::nullopt, false, run_emitter::OutcomeStatus::kCompleted, std::nullopt},
                 timing_at_ms(2000));
  const auto frames = frames_of(tracker.poll(timing_at_ms(2000), budget));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].event.type, EventType::Finished);
  EXPECT_TRUE(frames[0].event.outcome);
  EXPECT_TRUE(frames[0].event.usage);
  EXPECT_EQ(frames[0].event.at, timing_at_ms(2000));
}

}  // namespace
}  // namespace tavrel::run_progress
