/*
 * Pins the exact JSON text written for envelopes, snapshots and journals, including member order
 * and which empty members appear. write_envelope, write_snapshot and write_journal return compact
 * strings, while envelope_json and journal_json return json objects.
 * OptionalMembersInDeclaredOrder walks items() to check order, so the object type must preserve
 * insertion order. Enum members are written through wire_name.
 */
#include "run_progress/frame_json.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tavrel::run_progress {
namespace {

using std::chrono::milliseconds;

// 2025-01-31T09:05:07.123Z
const Time kAt = Time(std::chrono::seconds(1738314307)) + milliseconds(123);

// Only the always-present envelope members are set.
Envelope heartbeat() {
  Envelope e;
  e.event_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.run_id = "run-1";
  e.seq = 7;
  e.at = kAt;
  e.type = EventType::Heartbeat;
  e.state = RunState::Working;
  e.actor = {ActorKind::Runtime, "tavrel-acp"};
  // The unset fourth agent member is left out of the output.
  e.agent = {"ab", "Ada", AgentRuntime::TavrelHosted, std::nullopt};
  return e;
}

Snapshot bare_snapshot() {
  Snapshot s;
  s.run_id = "run-1";
  s.state = RunState::Working;
  s.title = "Fix the build";
  s.started_at = kAt;
  s.updated_at = kAt + milliseconds(5);
  return s;
}

TEST(FrameJsonTest, HeartbeatEnvelopeHasTheTenAlwaysMembersInOrder) {
  // Scope is written as {} even when empty. Times carry milliseconds and a Z suffix.
  EXPECT_EQ(write_envelope(heartbeat()),
            R"({"schema":"run_progress.v1","event_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("run_id":"run-1","seq":7,"at":"2025-01-31T09:05:07.123Z","type":"run.heartbeat",)"
            R"("state":"working","actor":{"kind":"runtime","id":"tavrel-acp"},)"
            R"("agent":{"id":"ab","name":"Ada","runtime":"tavrel-hosted"},"scope":{}})");
}

TEST(FrameJsonTest, SnapshotWritesNullStepAndEmptyLists) {
  // A bare snapshot still writes a null step, empty lists, zero counts, the default 10-second
  // heartbeat interval and full detail. updated_at shows the added 5 ms.
  EXPECT_EQ(write_snapshot(bare_snapshot()),
            R"({"run_id":"run-1","state":"working","title":"Fix the build",)"
            R"("started_at":"2025-01-31T09:05:07.123Z","updated_at":"2025-01-31T09:05:07.128Z",)"
            R"("heartbeat_interval_s":10,"plan":[],"step":null,"recent":[],)"
            R"("counts":{"steps":0,"tool_calls":0,"rounds":0},"detail_level":"full"})");
}

TEST(FrameJsonTest, OptionalMembersInDeclaredOrder) {
  Envelope e = heartbeat();
  e.type = EventType::Finished;
  e.resumes = "run-0";
  e.scope.ticket_id = "T-1";
  // The unset third member of the tavrel scope is absent from the dump below.
  e.scope.tavrel = TavrelScope{"wss://r", "c", std::nullopt, "ev"};
  e.step = Step{"s1", "Reading a file", "a.cpp", StepKind::Read, StepStatus::Done, "p1", 12};
  // A set but empty Progress is still written, as {}.
  e.progress = Progress{};
  // The unset reason and lists are left out, but resumable is written even when false.
  e.outcome = Outcome{OutcomeStatus::Completed, std::nullopt, "Done.", std::nullopt,
                      std::nullopt, std::nullopt, false};
  e.usage = Usage{2, 3, 100, 50, 0.1, 900};
  const auto json = envelope_json(e);
  EXPECT_EQ(json["scope"].dump(),
            R"({"ticket_id":"T-1","tavrel":{"relay":"wss://r","channel_id":"c","trigger_event_id":"ev"}})");
  EXPECT_EQ(json["step"].dump(),
            R"({"id":"s1","label":"Reading a file","detail":"a.cpp","kind":"read","status":"done","plan_item_id":"p1","duration_ms":12})");
  EXPECT_EQ(json["progress"].dump(), "{}");
  EXPECT_EQ(json["outcome"].dump(), R"({"status":"completed","summary":"Done.","resumable":false})");
  EXPECT_EQ(json["usage"].dump(),
            R"({"rounds":2,"tool_calls":3,"input_tokens":100,"output_tokens":50,"cost_usd":0.1,"elapsed_ms":900})");
  std::vector<std::string> names;
  for (const auto& [name, value] : json.items()) names.push_back(name);
  // Optional members follow scope in a fixed order, whatever order they were set in.
  EXPECT_EQ(names, (std::vector<std::string>{"schema", "event_id", "run_id", "seq", "at", "type",
                                             "state", "actor", "agent", "scope", "resumes", "step",
                                             "progress", "outcome", "usage"}));
}

TEST(FrameJsonTest, JournalAppendsItsMembersAfterTheSnapshot) {
  Journal j;
  j.snapshot = bare_snapshot();
  // In a journal the snapshot step gains started_at from SnapshotStep and, like an envelope step,
  // omits unset members.
  j.snapshot.step = SnapshotStep{Step{"s", "Thinking", std::nullopt, StepKind::Think,
                                      StepStatus::Started, std::nullopt, std::nullopt},
                                 kAt};
  j.agent = std::string(64, 'a');
  j.channel_id = "c";
  j.trigger_event_ids = {"e1"};
  j.pid = 42;
  const auto json = journal_json(j);
  EXPECT_EQ(json["agent"], std::string(64, 'a'));  // a text here, an object in an envelope
  // With no thread ids set, thread is still written, with null root and parent.
  EXPECT_EQ(json["thread"].dump(), R"({"root":null,"parent":null})");
  EXPECT_EQ(json["step"].dump(),
            R"({"id":"s","label":"Thinking","kind":"think","status":"started","started_at":"2025-01-31T09:05:07.123Z"})");
  const std::string text = write_journal(j);
  // Journal members follow the snapshot's last member, detail_level, in a fixed order.
  EXPECT_TRUE(text.ends_with(
      R"("detail_level":"full","agent":")" + std::string(64, 'a') +
      R"(","channel_id":"c","trigger_event_ids":["e1"],"thread":{"root":null,"parent":null},"pid":42})"));
}

TEST(FrameJsonTest, EnumerationTexts) {
  // This member is written as its own name, not in snake_case like the others.
  EXPECT_EQ(wire_name(EventType::Unknown), "Unknown");
  EXPECT_EQ(wire_name(RunState::WaitingApproval), "waiting_approval");
  EXPECT_EQ(wire_name(WaitingOn::SignIn), "sign_in");
  EXPECT_EQ(wire_name(StallAction::GaveUp), "gave_up");
  EXPECT_EQ(wire_name(OutcomeReason::ModelError), "model_error");
  EXPECT_EQ(wire_name(PlanItemState::InProgress), "in_progress");
  EXPECT_EQ(wire_name(DetailLevel::Coarse), "coarse");
}

}  // namespace
}  // namespace tavrel::run_progress
