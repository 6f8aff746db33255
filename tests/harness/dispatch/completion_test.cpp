/*
 * Tests the decisions made when a turn ends: the label for each prompt outcome, which errors count
 * as internal to the harness, how the batch is settled, what is reported when retries give up,
 * whether the agent is returned or replaced, and what follows a panic. Outcomes come from small
 * helpers and shared constants. They are passed to functions such as settle_plan, agent_fate and
 * panic_respawn_plan, whose returned plans are compared field by field. A final scenario drives a
 * SlotCircuit through three crashes to show the circuit opening and no agent remaining.
 */
#include "harness/dispatch/completion.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>

namespace tavrel::test {
namespace {

using acp::AcpError;
using pool::PromptOutcome;
using pool::TimeoutKind;
using namespace std::chrono_literals;

// Wraps an ACP error in the Error outcome; the agent and broker helpers below build on it.
PromptOutcome error(AcpError e) { return PromptOutcome{PromptOutcome::Error{std::move(e)}}; }
// Agent errors default to code -32603, so a case spells out a code only where it shows up in the
// result.
PromptOutcome agent_error(std::string message, std::int64_t code = -32603) {
  return error(AcpError{AcpError::AgentError{code, std::move(message)}});
}
// The broker message defaults to a filler text; cases set it only where the result quotes it.
PromptOutcome broker_error(std::string code, std::string message = "no") {
  return error(AcpError{AcpError::BrokerError{std::move(code), std::move(message)}});
}
// One shared value for each outcome that is not an error. Both hard timeout kinds are kept so the
// tests can check that they behave alike.
const PromptOutcome kOk{PromptOutcome::Ok{}};
const PromptOutcome kExited{PromptOutcome::Exited{}};
const PromptOutcome kIdle{PromptOutcome::Timeout{TimeoutKind::kIdle}};
const PromptOutcome kHardActive{PromptOutcome::Timeout{TimeoutKind::kHardActive}};
const PromptOutcome kHardInactive{PromptOutcome::Timeout{TimeoutKind::kHardInactive}};
const PromptOutcome kCancelled{PromptOutcome::Cancelled{}};
// The 7s drain time reappears as the grace period and inside the turn error text that agent_fate
// produces.
const PromptOutcome kDrainTimeout{PromptOutcome::CancelDrainTimeout{7s}};

// Expected notice texts, compared byte for byte against the plans' notice fields.
const std::string kProjectNotice =
    "I need a Keelbrook project selected for this channel before I can answer here. Choose a "
    "project for this channel, then send your message again.";
const std::string kAuthNotice =
    "\u26a0\ufe0f I couldn't process the last request: authentication failed. Please "
    "re-authenticate the CLI (e.g. run `claude /login` or `codex login`) and then re-send.";

const std::string kTimeLimitNotice =
    "I stopped before finishing: I reached the time limit for one turn. Reply to continue from "
    "here.";

// Builds a batch with a fresh random channel and only the steer flag set, so settle_plan can be
// checked with the flag true, false or unset.
queue::FlushBatch batch_with_steer(std::optional<bool> steer) {
  queue::FlushBatch batch;
  batch.channel = base::Uuid::v4();
  batch.steer = steer;
  return batch;
}

// Both hard timeout kinds share one label, so this label alone cannot tell an active agent from a
// silent one.
TEST(OutcomeLabel, NamesEveryOutcome) {
  EXPECT_EQ(outcome_label(kOk), "ok");
  EXPECT_EQ(outcome_label(agent_error("x")), "error");
  EXPECT_EQ(outcome_label(kExited), "exited");
  EXPECT_EQ(outcome_label(kIdle), "idle_timeout");
  EXPECT_EQ(outcome_label(kHardActive), "hard_timeout");
  EXPECT_EQ(outcome_label(kHardInactive), "hard_timeout");
  EXPECT_EQ(outcome_label(kCancelled), "cancelled");
  EXPECT_EQ(outcome_label(kDrainTimeout), "cancel_drain_timeout");
}

// Every broker error and every protocol error is internal, even with empty texts. Agent, I/O and
// JSON errors are internal only when their text carries one of the harness's own markers. Marker
// matching is case-sensitive: an upper-case variant is not internal. The words "protocol error"
// inside an agent message do not make it internal. Exits and request timeouts are not internal.
TEST(InternalHarnessError, BrokerErrorsAndHarnessMarkersOnly) {
  struct Case {
    const char* name;
    AcpError error;
    bool internal;
  };
  const Case cases[] = {
      {"any broker error", AcpError{AcpError::BrokerError{"whatever", "plain"}}, true},
      {"broker error with empty texts", AcpError{AcpError::BrokerError{"", ""}}, true},
      {"protocol error", AcpError::protocol("bad frame"), true},
      {"agent message naming a grant", AcpError{AcpError::AgentError{1, "Orv grant expired"}},
       true},
      {"agent message with a code prefix", AcpError{AcpError::AgentError{1, "x vantrelle_y"}},
       true},
      {"revocation storage", AcpError::io("revocation storage unavailable"), true},
      {"Vantrelle grant", AcpError::json("Vantrelle grant missing"), true},
      {"Orv authority", AcpError{AcpError::AgentError{1, "Orv authority said no"}}, true},
      {"marker case matters", AcpError{AcpError::AgentError{1, "ORV_ grant"}}, false},
      {"protocol words inside an agent message",
       AcpError{AcpError::AgentError{1, "protocol error: lower"}}, false},
      {"plain agent error", AcpError{AcpError::AgentError{-32603, "model overloaded"}}, false},
      {"agent exited", AcpError{AcpError::AgentExited{}}, false},
      {"request timeout", AcpError{AcpError::Timeout{5s}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_internal_harness_error(c.error), c.internal) << c.name;
}

// settle_plan checks its rules in a fixed order, and the first match decides. A removed channel
// overrides everything, even an auth failure. Cancellations and drain timeouts keep the
// interrupted batch. Hard timeouts end with the stop notice instead of a retry. An auth failure
// beats a dead-letter notice, so a 401 message that also names a usage limit gets the auth notice.
// Auth words count only in agent errors and only in their exact case. Anything unmatched is
// requeued, including a successful turn that still holds a batch.
TEST(SettlePlan, FirstApplicableRowWins) {
  struct Case {
    const char* name;
    PromptOutcome outcome;
    std::optional<bool> batch_steer;
    bool removed;
    SettleAction action;
    bool interrupted_steer;
    std::optional<std::string> notice;
    std::string suffix;
  };
  // A cancelled turn with no steer recorded is treated as a steer. Only the removed-channel and
  // stop-notice rows add a log suffix.
  const Case cases[] = {
      {"removed channel beats everything", kHardActive, true, true,
       SettleAction::kDropRemovedChannel, false, std::nullopt,
       " \u2014 batch dropped (channel removed)"},
      {"removed channel beats the auth notice",
       agent_error("API Error: 401"),
       {},
       true,
       SettleAction::kDropRemovedChannel,
       false,
       std::nullopt,
       " \u2014 batch dropped (channel removed)"},
      {"cancelled by a steer", kCancelled, true, false, SettleAction::kKeepInterrupted, true,
       std::nullopt, ""},
      {"cancelled by an interrupt", kCancelled, false, false, SettleAction::kKeepInterrupted, false,
       std::nullopt, ""},
      {"cancelled with nothing recorded counts as a steer",
       kCancelled,
       {},
       false,
       SettleAction::kKeepInterrupted,
       true,
       std::nullopt,
       ""},
      {"drain timeout keeps the interrupted batch", kDrainTimeout, false, false,
       SettleAction::kKeepInterrupted, false, std::nullopt, ""},
      {"hard limit, agent active",
       kHardActive,
       {},
       false,
       SettleAction::kTimeLimitStopNotice,
       false,
       kTimeLimitNotice,
       " \u2014 ended with the stop notice (not requeued)"},
      {"hard limit, agent silent",
       kHardInactive,
       {},
       false,
       SettleAction::kTimeLimitStopNotice,
       false,
       kTimeLimitNotice,
       " \u2014 ended with the stop notice (not requeued)"},
      {"idle limit is retried", kIdle, {}, false, SettleAction::kRequeue, false, std::nullopt, ""},
      {"401 beats a dead-letter notice",
       agent_error("API Error: 401 you've hit your usage limit"),
       {},
       false,
       SettleAction::kAuthNotice,
       false,
       kAuthNotice,
       ""},
      {"re-authenticate",
       agent_error("Please Re-authenticate now"),
       {},
       false,
       SettleAction::kAuthNotice,
       false,
       kAuthNotice,
       ""},
      {"auth words are case-sensitive",
       agent_error("please re-authenticate"),
       {},
       false,
       SettleAction::kRequeue,
       false,
       std::nullopt,
       ""},
      {"auth words in a broker error are not an auth failure",
       broker_error("context_invalid", "API Error: 401"),
       {},
       false,
       SettleAction::kDeadLetterNotice,
       false,
       kProjectNotice,
       ""},
      {"auth words in a protocol error",
       error(AcpError::protocol("API Error: 401")),
       {},
       false,
       SettleAction::kRequeue,
       false,
       std::nullopt,
       ""},
      {"dead letter",
       agent_error("reasoning_effort_rejected: no"),
       {},
       false,
       SettleAction::kDeadLetterNotice,
       false,
       "I couldn't process the last request: no",
       ""},
      {"other agent error is retried",
       agent_error("overloaded"),
       {},
       false,
       SettleAction::kRequeue,
       false,
       std::nullopt,
       ""},
      {"exited is retried", kExited, {}, false, SettleAction::kRequeue, false, std::nullopt, ""},
      {"ok with a batch is retried",
       kOk,
       {},
       false,
       SettleAction::kRequeue,
       false,
       std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    // A new batch, and so a new channel, is built for each case; only the steer flag and the
    // removed flag vary.
    const SettlePlan plan = settle_plan(c.outcome, batch_with_steer(c.batch_steer), c.removed);
    EXPECT_EQ(plan.action, c.action) << c.name;
    EXPECT_EQ(plan.interrupted_steer, c.interrupted_steer) << c.name;
    EXPECT_EQ(plan.notice, c.notice) << c.name;
    EXPECT_EQ(plan.log_suffix, c.suffix) << c.name;
  }
}

// The give-up notice states the reason in general terms and gives no steps to follow.
TEST(RetriesSpentNotice, ReasonWithoutSteps) {
  EXPECT_EQ(retries_spent_notice(),
            "I stopped before finishing: the turn hit an error and retrying did not help. Reply "
            "to continue from here.");
}

// give_up_facts turns an outcome into a reason sentence and an internal flag. Agent errors quote
// their code and message, and protocol and broker errors are marked internal. Cancelled and ok
// have no specific reason and fall back to "repeated failures".
TEST(GiveUpFacts, ReasonAndInternalByOutcome) {
  struct Case {
    const char* name;
    PromptOutcome outcome;
    std::string reason;
    bool internal;
  };
  const Case cases[] = {
      {"exited", kExited, "the agent process exited", false},
      {"idle", kIdle, "the turn timed out", false},
      {"hard", kHardActive, "the turn exceeded the maximum duration", false},
      {"agent error", agent_error("boom", 7), "Agent reported error (code 7): boom", false},
      {"protocol error", error(AcpError::protocol("bad")), "Protocol error: bad", true},
      {"broker error", broker_error("c", "m"), "Keelbrook request failed (c): m", true},
      {"cancelled", kCancelled, "repeated failures", false},
      {"ok", kOk, "repeated failures", false},
  };
  for (const auto& c : cases) {
    const GiveUpFacts facts = give_up_facts(c.outcome);
    EXPECT_EQ(facts.reason, c.reason) << c.name;
    EXPECT_EQ(facts.internal, c.internal) << c.name;
  }
}

// agent_fate decides whether the agent goes back to the pool or is replaced. I/O errors, request
// and write timeouts and protocol errors replace it, except protocol errors about publishing the
// reply, where the relay failed and the pipe is intact. Agent, broker and JSON errors return it
// with a warning. Exits and every timeout kind replace it. Only Error outcomes fill the error
// field, and only agent errors add a code to the turn error JSON.
TEST(AgentFate, ReturnsOrReplacesByOutcome) {
  struct Case {
    const char* name;
    PromptOutcome outcome;
    std::optional<std::string_view> suffix;
    AgentFate fate;
    bool warn;
    std::string log;
    std::optional<std::string> error_field;
    std::optional<nlohmann::json> turn_error;
  };
  // Log text for outcomes that are not errors but still replace the agent.
  const std::string kRespawning = "agent_returned \u2014 respawning";
  const Case cases[] = {
      {"ok", kOk, std::nullopt, AgentFate::kReturn, false, "agent_returned", {}, {}},
      {"cancelled",
       kCancelled,
       "",
       AgentFate::kReturn,
       false,
       "agent_returned (cancelled)",
       {},
       {}},
      {"io error", error(AcpError::io(std::make_error_code(std::errc::broken_pipe))), "",
       AgentFate::kReplace, true, "transport/protocol error \u2014 respawning agent",
       AcpError::io(std::make_error_code(std::errc::broken_pipe)).to_string(),
       nlohmann::json{
           {"outcome", "error"},
           {"error", AcpError::io(std::make_error_code(std::errc::broken_pipe)).to_string()}}},
      {"request timeout", error(AcpError{AcpError::Timeout{30s}}), "", AgentFate::kReplace, true,
       "transport/protocol error \u2014 respawning agent",
       "Request timeout \u2014 agent did not respond within 30s",
       nlohmann::json{{"outcome", "error"},
                      {"error", "Request timeout \u2014 agent did not respond within 30s"}}},
      {"write timeout", error(AcpError{AcpError::WriteTimeout{2s}}), "", AgentFate::kReplace, true,
       "transport/protocol error \u2014 respawning agent",
       "Write timeout \u2014 agent stopped reading stdin (blocked for 2s)",
       nlohmann::json{
           {"outcome", "error"},
           {"error", "Write timeout \u2014 agent stopped reading stdin (blocked for 2s)"}}},
      {"protocol error", error(AcpError::protocol("x")), "", AgentFate::kReplace, true,
       "transport/protocol error \u2014 respawning agent", "Protocol error: x",
       nlohmann::json{{"outcome", "error"}, {"error", "Protocol error: x"}}},
      // The relay, not the agent, failed: the agent keeps its slot (and its circuit no crash).
      {"reply refused by the relay",
       error(AcpError::protocol("trusted reply publish failed: HTTP error: connection refused")),
       "", AgentFate::kReturn, true, "agent_returned (application error \u2014 pipe intact)",
       "Protocol error: trusted reply publish failed: HTTP error: connection refused",
       nlohmann::json{
           {"outcome", "error"},
           {"error", "Protocol error: trusted reply publish failed: HTTP error: connection refused"}}},
      {"reply submission timed out",
       error(AcpError::protocol("trusted reply publish timed out and could not be confirmed")), "",
       AgentFate::kReturn, true, "agent_returned (application error \u2014 pipe intact)",
       "Protocol error: trusted reply publish timed out and could not be confirmed",
       nlohmann::json{
           {"outcome", "error"},
           {"error", "Protocol error: trusted reply publish timed out and could not be confirmed"}}},
      {"agent error carries its code", agent_error("boom", -32000), "", AgentFate::kReturn, true,
       "agent_returned (application error \u2014 pipe intact)",
       "Agent reported error (code -32000): boom",
       nlohmann::json{{"outcome", "error"},
                      {"error", "Agent reported error (code -32000): boom"},
                      {"code", -32000}}},
      {"broker error has no code", broker_error("c", "m"), "", AgentFate::kReturn, true,
       "agent_returned (application error \u2014 pipe intact)", "Keelbrook request failed (c): m",
       nlohmann::json{{"outcome", "error"}, {"error", "Keelbrook request failed (c): m"}}},
      {"json error keeps the agent", error(AcpError::json("bad")), "", AgentFate::kReturn, true,
       "agent_returned (application error \u2014 pipe intact)", "JSON error: bad",
       nlohmann::json{{"outcome", "error"}, {"error", "JSON error: bad"}}},
      {"exited",
       kExited,
       "",
       AgentFate::kReplace,
       true,
       kRespawning,
       {},
       nlohmann::json{{"outcome", "exited"}, {"error", "Agent process exited unexpectedly"}}},
      {"idle",
       kIdle,
       "",
       AgentFate::kReplace,
       true,
       kRespawning,
       {},
       nlohmann::json{{"outcome", "idle_timeout"},
                      {"error", "Agent session timed out due to inactivity"}}},
      {"hard, stop notice",
       kHardActive,
       " \u2014 ended with the stop notice (not requeued)",
       AgentFate::kReplace,
       true,
       kRespawning,
       {},
       nlohmann::json{{"outcome", "hard_timeout"},
                      {"error",
                       "Agent turn exceeded the maximum duration (3600s) \u2014 ended with the "
                       "stop notice (not requeued)"}}},
      {"hard, no batch",
       kHardInactive,
       std::nullopt,
       AgentFate::kReplace,
       true,
       kRespawning,
       {},
       nlohmann::json{{"outcome", "hard_timeout"},
                      {"error",
                       "Agent turn exceeded the maximum duration (3600s) (no batch to "
                       "retry)"}}},
      {"drain timeout",
       kDrainTimeout,
       "",
       AgentFate::kReplace,
       true,
       "agent_returned \u2014 respawning (cancel-drain timeout)",
       {},
       nlohmann::json{{"outcome", "cancel_drain_timeout"},
                      {"error",
                       "Agent did not stop within 7s after cancellation; the agent "
                       "process is being replaced."}}},
  };
  for (const auto& c : cases) {
    // 3600 is the maximum turn length in seconds, which the hard timeout text quotes. The suffix
    // is appended to that text, and a missing suffix yields "(no batch to retry)" instead.
    const FatePlan plan = agent_fate(c.outcome, 3600, c.suffix);
    EXPECT_EQ(plan.fate, c.fate) << c.name;
    EXPECT_EQ(plan.warn, c.warn) << c.name;
    EXPECT_EQ(plan.log, c.log) << c.name;
    EXPECT_EQ(plan.error, c.error_field) << c.name;
    EXPECT_EQ(plan.turn_error, c.turn_error) << c.name;
  }
  // Only a drain timeout carries a grace period, equal to the time it waited: 7s for
  // kDrainTimeout.
  EXPECT_EQ(agent_fate(kDrainTimeout, 1, "").grace, 7s);
  EXPECT_EQ(agent_fate(kExited, 1, "").grace, std::nullopt);
}

// True only when all three inputs are zero or false. The third input is whether a respawn is
// pending, as the circuit scenario below passes it.
TEST(NoAgentLeft, OnlyWhenNothingHoldsOrBringsAnAgent) {
  EXPECT_TRUE(no_agent_left({0, 0, false}));
  EXPECT_FALSE(no_agent_left({1, 0, false}));
  EXPECT_FALSE(no_agent_left({0, 1, false}));
  EXPECT_FALSE(no_agent_left({0, 0, true}));
}

// panic_plan reads the in-flight record of a panicked task. A batch is requeued only when the
// record holds both a batch and a channel. It is dropped as a removed-channel drop when the
// channel was removed, and dropped outright when the record has no channel. A record without a
// batch, as under dedup drop mode or for a heartbeat, gets no batch action. The channel is echoed
// back whenever the record has one.
TEST(PanicPlan, BatchAndInFlightStateByRecord) {
  const auto channel = base::Uuid::v4();
  pool::TaskMeta with_batch;
  with_batch.channel = channel;
  with_batch.batch = batch_with_steer(std::nullopt);
  pool::TaskMeta heartbeat;
  pool::TaskMeta channel_without_batch;
  channel_without_batch.channel = channel;
  pool::TaskMeta batch_without_channel;
  batch_without_channel.batch = batch_with_steer(std::nullopt);

  struct Case {
    const char* name;
    // The record is held by reference, so the records above must outlive the cases array, which
    // they do within this test.
    const pool::TaskMeta& record;
    bool removed;
    PanicBatchAction batch;
    std::optional<base::Uuid> channel;
  };
  const Case cases[] = {
      {"requeue", with_batch, false, PanicBatchAction::kRequeue, channel},
      {"removed channel", with_batch, true, PanicBatchAction::kDropRemovedChannel, channel},
      {"heartbeat", heartbeat, false, PanicBatchAction::kNone, std::nullopt},
      {"dedup drop: no batch copy", channel_without_batch, false, PanicBatchAction::kNone, channel},
      {"batch without channel", batch_without_channel, false, PanicBatchAction::kDrop,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const PanicPlan plan = panic_plan(c.record, c.removed);
    EXPECT_EQ(plan.batch, c.batch) << c.name;
    EXPECT_EQ(plan.channel, c.channel) << c.name;
  }
}

TEST(PanicRespawnPlan, FollowsTheSlotCircuit) {
  // A half-open circuit respawns at once as a probe, so no delay in milliseconds is reported.
  const PanicRespawnPlan probe = panic_respawn_plan({CrashDecision::Kind::kProbe, 5s});
  EXPECT_TRUE(probe.respawn);
  EXPECT_EQ(probe.delay, 0ns);
  EXPECT_EQ(probe.level, log::Level::kInfo);
  EXPECT_EQ(probe.log, "circuit half-open \u2014 probe respawn after panic");
  EXPECT_EQ(probe.delay_ms, std::nullopt);

  // An open circuit stops respawning and logs at error level.
  const PanicRespawnPlan open = panic_respawn_plan({CrashDecision::Kind::kOpen, {}});
  EXPECT_FALSE(open.respawn);
  EXPECT_EQ(open.level, log::Level::kError);
  EXPECT_EQ(open.log, "circuit open after panic \u2014 not respawning");

  // Whole milliseconds, cut rather than rounded.
  const PanicRespawnPlan backoff =
      panic_respawn_plan({CrashDecision::Kind::kBackoff, 1'234'999'999ns});
  EXPECT_TRUE(backoff.respawn);
  EXPECT_EQ(backoff.delay, 1'234'999'999ns);
  EXPECT_EQ(backoff.level, log::Level::kInfo);
  EXPECT_EQ(backoff.log, "respawn backoff after panic");
  // 1,234,999,999 ns is 1234.999999 ms; cutting gives 1234, where rounding would give 1235.
  EXPECT_EQ(backoff.delay_ms, 1234);
}

TEST(ThirdPanicOfASlot, OpensTheCircuitAndLeavesNoAgent) {
  // Three failed turn tasks of the only slot within a minute: the third starts no replacement,
  // and with nothing else alive the loop ends.
  SlotCircuit circuit;
  const auto start = runtime::Clock::now();
  const auto wall = std::chrono::system_clock::now();
  std::vector<PanicRespawnPlan> plans;
  // Crash times are one second apart on the runtime clock, so all three fall within the same
  // minute.
  for (int i = 0; i < 3; ++i) {
    plans.push_back(panic_respawn_plan(circuit.record_crash(start + i * 1s, wall)));
    if (plans.back().respawn) circuit.set_respawn_pending();
    // The replacement came up and then failed its turn again.
    if (plans.back().respawn) circuit.respawn_drained(true, start + i * 1s);
  }
  EXPECT_TRUE(plans[0].respawn);
  EXPECT_TRUE(plans[1].respawn);
  EXPECT_FALSE(plans[2].respawn);
  // Both counts are zero and the circuit reports no pending respawn, so nothing is left to bring
  // an agent back.
  EXPECT_TRUE(no_agent_left({0, 0, circuit.respawn_pending()}));
}

// The payload is compared as dumped text. nlohmann::json keeps object keys sorted by default, so
// "error" comes before "outcome".
TEST(AgentPanicPayload, SortedKeysAndRuntimeDescription) {
  EXPECT_EQ(agent_panic_payload("std::runtime_error: boom").dump(),
            R"({"error":"Agent task panicked: std::runtime_error: boom","outcome":"panic"})");
}

}  // namespace
}  // namespace tavrel::test
