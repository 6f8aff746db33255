// A run's end through its handle, the parked runs a later trigger settles, and the ended runs a
// later run continues.
#include <gtest/gtest.h>

#include "harness/run_emitter/run_emitter_fixture.hpp"

namespace tavrel::run_emitter::test {
namespace {

using Clock = std::chrono::steady_clock;

class RunEnds : public RunFixture {
 protected:
  RunSpec spec_for(std::vector<json> events, bool is_dm = false, std::string run_id = "") {
    // runs_ is incremented first, so the first run started without an id gets uuid_text(1).
    if (run_id.empty()) run_id = uuid_text(++runs_);
    auto batch = batch_of(std::move(events));
    // is_dm is passed through and coarse is always off here.
    return *run_spec(&batch, run_id, agent_keys->public_key().to_hex(), is_dm, false, nullptr);
  }
  RunProgressHandle started(RunSpec spec) {
    // Destroying the returned handle while its run is still open ends that run as a crash, as the
    // first test shows.
    return service->start_run(std::move(spec), poster, rt.executor());
  }
  std::vector<EndedRun> ended_for(const std::string& trigger) {
    std::vector<EndedRun> out;
    // Wraps the optional lookup as a vector of zero or one runs.
    if (auto r = EndedRuns::process_wide().ended_run_for({trigger})) out.push_back(*r);
    return out;
  }

  std::shared_ptr<RunProgressService> service = make_service();
  int runs_ = 0;
};

TEST_F(RunEnds, OnlyTheFirstEndingCountsAndADroppedOpenHandleEndsAsACrash) {
  const json m = message_by(alice, "fix it");
  {
    auto handle = started(spec_for({m}));
    handle.finish_in({"Done.", false, OutcomeStatus::kCompleted, std::nullopt}, "sess-1");
    // This second ending is ignored; the first one stands.
    handle.finish_in({std::nullopt, true, OutcomeStatus::kFailed, OutcomeReason::kCrash}, "s2");
  }  // dropping a finished handle changes nothing
  // One trigger, one ended run, despite two finish calls.
  ASSERT_EQ(EndedRuns::process_wide().size(), 1u);
  const auto first = *EndedRuns::process_wide().ended_run_for({m["id"]});
  EXPECT_EQ(first.status, OutcomeStatus::kCompleted);
  EXPECT_EQ(first.session, "sess-1");

  const json n = message_by(bob, "and this");
  std::shared_ptr<RunShared> run;
  {
    auto handle = started(spec_for({n}));
    run = shared_run(handle);
    handle.note_final_post(std::string(64, 'f'));
    // Only the first final post noted is kept; the ended record below shows the 'f' id.
    handle.note_final_post(std::string(64, 'e'));
  }
  // Leaving the scope dropped a handle that never finished, so the run ended as stopped by a
  // crash, resumable and without a session.
  ASSERT_EQ(EndedRuns::process_wide().size(), 2u);
  const auto dropped = *EndedRuns::process_wide().ended_run_for({n["id"]});
  EXPECT_EQ(dropped.status, OutcomeStatus::kStopped);
  EXPECT_EQ(dropped.reason, OutcomeReason::kCrash);
  EXPECT_TRUE(dropped.resumable);
  EXPECT_EQ(dropped.final_post, std::string(64, 'f'));
  EXPECT_EQ(dropped.session, std::nullopt);
  // The shared run's tracker records the same end as the ended-run registry.
  run->with_tracker([](run_progress::RunTracker& t) {
    EXPECT_EQ(t.model().state, run_progress::RunState::Stopped);
    EXPECT_EQ(t.model().outcome->reason, run_progress::OutcomeReason::Crash);
  });

  // The 65th ended run pushes out the oldest.
  for (int i = 0; i < 62; ++i) started(spec_for({message_by(alice, "more")}));
  EXPECT_EQ(EndedRuns::process_wide().size(), 64u);
  EXPECT_TRUE(EndedRuns::process_wide().ended_run_for({m["id"]}));
  // The 65th ended run evicts the oldest, the first message's run, while the second run stays.
  started(spec_for({message_by(alice, "one more")}));
  EXPECT_FALSE(EndedRuns::process_wide().ended_run_for({m["id"]}));
  EXPECT_TRUE(EndedRuns::process_wide().ended_run_for({n["id"]}));
}

TEST_F(RunEnds, UsageOutcomeTagsAndRecordGoThroughTheHandle) {
  const json m = message_by(alice, "fix it");
  auto spec = spec_for({m});
  spec.resumes = "run-earlier";
  auto handle = started(spec);
  auto run = shared_run(handle);
  // Null token counts and an infinite cost: the counts stay at 0 and the non-finite cost is not
  // kept.
  handle.record_usage(std::nullopt, std::nullopt, std::numeric_limits<double>::infinity());
  run->with_tracker([](run_progress::RunTracker& t) {
    EXPECT_EQ(t.model().input_tokens, 0u);
    EXPECT_EQ(t.model().cost_usd, std::nullopt);
  });
  // 7 input and 3 output tokens with a finite cost, all of which are kept.
  handle.record_usage(7, 3, 0.25);
  run->with_tracker([](run_progress::RunTracker& t) {
    EXPECT_EQ(t.model().output_tokens, 3u);
    EXPECT_EQ(t.model().cost_usd, 0.25);
  });

  const FinishRequest declined{"ignored", false, OutcomeStatus::kFailed, OutcomeReason::kModelError};
  handle.set_outcome(declined);
  // The recorded outcome drops the request's text and keeps the flag, status and reason.
  EXPECT_EQ(handle.recorded_outcome(),
            (FinishRequest{std::nullopt, false, OutcomeStatus::kFailed, OutcomeReason::kModelError}));
  const std::string trigger = m["id"];
  // Final tags run in order: run, outcome with its status and then its reason when there is one,
  // trigger, and the run it resumes.
  EXPECT_EQ(texts(handle.final_tags(declined)),
            (std::vector<std::vector<std::string>>{{"run", spec.run_id},
                                                   {"run_outcome", "failed", "model_error"},
                                                   {"run_trigger", trigger},
                                                   {"run_resumes", "run-earlier"}}));
  // A completed outcome with no reason gives a run_outcome tag of two values.
  EXPECT_EQ(texts(handle.final_tags({std::nullopt, false, OutcomeStatus::kCompleted, std::nullopt})),
            (std::vector<std::vector<std::string>>{{"run", spec.run_id},
                                                   {"run_outcome", "completed"},
                                                   {"run_trigger", trigger},
                                                   {"run_resumes", "run-earlier"}}));
  // update_tags with false gives the ack update kind, in the same order as the final tags.
  EXPECT_EQ(texts(update_tags(run->ids(), false)),
            (std::vector<std::vector<std::string>>{{"run", spec.run_id},
                                                   {"run_update", "ack"},
                                                   {"run_trigger", trigger},
                                                   {"run_resumes", "run-earlier"}}));
  EXPECT_EQ(handle.record().notice_details, "");

  // Scope ids are kept only when they are plain identifiers.
  run->note_scope("work space", "proj-1");
  run->with_tracker([](run_progress::RunTracker& t) {
    EXPECT_EQ(t.model().scope.workspace_id, std::nullopt);
    EXPECT_EQ(t.model().scope.project_id, "proj-1");
  });

  // A failure notice for the batch carries the final tags of the run that ended for it.
  handle.finish_in({std::nullopt, true, OutcomeStatus::kStopped, OutcomeReason::kTimeout}, {});
  // The notice finds the ended run by the batch's trigger; the resumable end adds run_resumable
  // "1" between the outcome and the trigger.
  EXPECT_EQ(texts(failure_notice_run_tags(batch_of({m}))),
            (std::vector<std::vector<std::string>>{{"run", spec.run_id},
                                                   {"run_outcome", "stopped", "timeout"},
                                                   {"run_resumable", "1"},
                                                   {"run_trigger", trigger},
                                                   {"run_resumes", "run-earlier"}}));
  // A batch whose trigger ended no run gets no run tags.
  EXPECT_TRUE(failure_notice_run_tags(batch_of({message_by(bob, "other")})).empty());
}

TEST_F(RunEnds, ANewTriggerAnswersAParkedRunOfItsConversation) {
  const std::string root(64, 'a');
  // Each case gives the parked run's DM flag and trigger tags, the new message's tags built from
  // the parked trigger id, whether the new batch is in another channel, and whether it answers the
  // parked run.
  struct Case {
    const char* name;
    bool parked_dm;
    std::vector<nostr::Tag> parked_tags;
    std::function<std::vector<nostr::Tag>(const std::string& parked_trigger)> new_tags;
    bool other_channel;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"top-level in a DM", true, {}, [](auto&) { return std::vector<nostr::Tag>{}; }, false, true},
      {"top-level in a group", false, {}, [](auto&) { return std::vector<nostr::Tag>{}; }, false, false},
      {"reply to the trigger", false, {},
       [](const std::string& t) { return std::vector<nostr::Tag>{{"e", t, "", "root"}}; }, false, true},
      {"same thread", false, {{"e", root, "", "root"}},
       [&](auto&) { return std::vector<nostr::Tag>{{"e", root, "", "root"}}; }, false, true},
      {"other thread", false, {{"e", root, "", "root"}},
       [](auto&) { return std::vector<nostr::Tag>{{"e", std::string(64, 'b'), "", "root"}}; }, false, false},
      {"other channel", true, {}, [](auto&) { return std::vector<nostr::Tag>{}; }, true, false},
  };
  for (const auto& c : cases) {
    const json parked_msg = message_by(alice, "which one?", c.parked_tags);
    auto parked = started(spec_for({parked_msg}, c.parked_dm));
    // The run id is read before the handle is moved into the parked registry.
    const std::string parked_id = shared_run(parked)->place().run_id;
    ParkedRuns::process_wide().park(std::move(parked), Clock::now());

    auto tags = c.new_tags(parked_msg["id"]);
    // The channel tag goes first, as message_by does.
    tags.insert(tags.begin(), nostr::Tag{"h", kChannelText});
    const json answer = signed_event(alice, 9, kTime + 500, tags, "the second");
    // uuid_text(9) serves as a channel other than the fixture's.
    auto batch = batch_of({answer}, c.other_channel ? *base::Uuid::parse(uuid_text(9)) : kChannel);
    auto spec = *run_spec(&batch, uuid_text(++runs_), "k", c.parked_dm, false, nullptr);
    // An answered parked run ends as completed and not resumable and leaves the registry; an
    // unanswered one stays parked.
    settle_parked_runs(spec, Clock::now());
    const auto ended = EndedRuns::process_wide().ended_run_for({parked_msg["id"]});
    EXPECT_EQ(ended.has_value(), c.answers) << c.name;
    if (ended) {
      EXPECT_EQ(ended->run_id, parked_id);
      EXPECT_EQ(ended->status, OutcomeStatus::kCompleted) << c.name;
      EXPECT_FALSE(ended->resumable);
    }
    EXPECT_EQ(ParkedRuns::process_wide().size(), c.answers ? 0u : 1u) << c.name;
    // Leftover parked runs are cleared so each case starts empty.
    ParkedRuns::process_wide().take_all();
  }
}

TEST_F(RunEnds, ParkedRunsExpireAfter23HoursAndTheOldestGivesWayToThe33rd) {
  const auto now = Clock::now();
  std::vector<std::string> triggers;
  // 33 runs go into a parked registry that holds 32.
  for (int i = 0; i < 33; ++i) {
    const json m = message_by(alice, "question " + std::to_string(i));
    triggers.push_back(m["id"]);
    // Only the second run is parked at the captured now; the rest are parked a moment later, so
    // only it is old enough at the expiry instant.
    ParkedRuns::process_wide().park(started(spec_for({m})), i == 1 ? now : Clock::now());
  }
  // Parking the 33rd evicted the first, which ended as stopped needing input and resumable.
  EXPECT_EQ(ParkedRuns::process_wide().size(), 32u);
  ASSERT_EQ(EndedRuns::process_wide().size(), 1u);
  const auto evicted = *EndedRuns::process_wide().ended_run_for({triggers[0]});
  EXPECT_EQ(evicted.status, OutcomeStatus::kStopped);
  EXPECT_EQ(evicted.reason, OutcomeReason::kNeedsInput);
  EXPECT_TRUE(evicted.resumable);

  // Exactly 82,800 s expires; the runs parked a moment later do not.
  settle_parked_runs(spec_for({message_by(bob, "unrelated")}), now + kParkedRunExpiry);
  EXPECT_EQ(ParkedRuns::process_wide().size(), 31u);
  ASSERT_TRUE(EndedRuns::process_wide().ended_run_for({triggers[1]}));
  const auto expired = *EndedRuns::process_wide().ended_run_for({triggers[1]});
  EXPECT_EQ(expired.status, OutcomeStatus::kStopped);
  EXPECT_EQ(expired.reason, OutcomeReason::kNeedsInput);
  // The third run was parked just after now, so it has not expired and has not ended.
  EXPECT_FALSE(EndedRuns::process_wide().ended_run_for({triggers[2]}));
}

TEST_F(RunEnds, NoteSessionContinuesAStoppedRunOfTheSameSessionOnce) {
  const json first = message_by(alice, "start");
  auto earlier = started(spec_for({first}, true, "run-earlier"));
  // The earlier run is a DM run, stopped by timeout, resumable, with session "sess".
  earlier.finish_in({std::nullopt, true, OutcomeStatus::kStopped, OutcomeReason::kTimeout}, "sess");

  struct Case {
    const char* name;
    const nostr::Keys* author;
    std::string session;
    bool resumes;
  };
  const std::vector<Case> cases = {
      {"another session", &alice, "other", false},
      {"an author the earlier run did not have", &bob, "sess", false},
      {"same conversation and session", &alice, "sess", true},
  };
  std::vector<RunProgressHandle> open;  // kept open: an ended run would be the newest match
  for (const auto& c : cases) {
    open.push_back(started(spec_for({message_by(*c.author, "go on")}, true)));
    auto run = shared_run(open.back());
    // note_session matches a resumable stopped run by session and conversation: another session or
    // an author the earlier run lacked gives no match.
    run->note_session(c.session);
    EXPECT_EQ(run->resumes().has_value(), c.resumes) << c.name;
    if (c.resumes) {
      EXPECT_EQ(run->resumes(), "run-earlier");
      run->with_tracker([](run_progress::RunTracker& t) { EXPECT_EQ(t.model().resumes, "run-earlier"); });
      // The resumes tag comes last in the final tags.
      EXPECT_EQ(texts(run->final_tags({})).back(),
                (std::vector<std::string>{"run_resumes", "run-earlier"}));
    }
  }
  // Once another ended run continues it, it is not continued again.
  EndedRun other;
  other.run_id = "run-other";
  other.channel = *base::Uuid::parse(uuid_text(9));
  other.resumes = "run-earlier";
  // An ended run recorded as resuming run-earlier marks it continued, so the later run below finds
  // no match.
  EndedRuns::process_wide().record(other);
  auto late = started(spec_for({message_by(alice, "late")}, true));
  shared_run(late)->note_session("sess");
  EXPECT_FALSE(shared_run(late)->resumes());

  // A completed earlier run or one that may not be continued is never resumed.
  for (const FinishRequest& end :
       {FinishRequest{std::nullopt, false, OutcomeStatus::kCompleted, std::nullopt},
        FinishRequest{std::nullopt, false, OutcomeStatus::kStopped, OutcomeReason::kBudget}}) {
    // Clearing the registry leaves the run finished here as the only candidate.
    EndedRuns::process_wide().clear();
    // The earlier run ends completed, or stopped for budget and not resumable; neither may be
    // resumed.
    started(spec_for({message_by(alice, "a")}, true)).finish_in(end, "s");
    auto handle = started(spec_for({message_by(alice, "b")}, true));
    shared_run(handle)->note_session("s");
    EXPECT_FALSE(shared_run(handle)->resumes());
  }
}

}  // namespace
}  // namespace tavrel::run_emitter::test
