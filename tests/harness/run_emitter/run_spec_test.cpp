// What a run starts from: its place in the channel and the earlier run it continues.
#include <gtest/gtest.h>

#include "harness/run_emitter/run_emitter_fixture.hpp"

namespace tavrel::run_emitter::test {
namespace {

class RunSpecTest : public RunFixture {
 protected:
  std::optional<RunSpec> spec_of(const queue::FlushBatch& batch, bool is_dm,
                                 const resume::ResumeTable* table = nullptr) {
    return run_spec(&batch, "run-2", agent_keys->public_key().to_hex(), is_dm, true, table);
  }
  void ended(std::string run_id, std::vector<std::string> triggers, OutcomeStatus status) {
    EndedRun run;
    run.run_id = std::move(run_id);
    run.trigger_ids = std::move(triggers);
    run.channel = kChannel;
    run.status = status;
    run.resumable = true;
    EndedRuns::process_wide().record(std::move(run));
  }
};

TEST_F(RunSpecTest, ThreadAndQuoteFollowTheLastEventAndTheChannelType) {
  const std::string root(64, 'a');
  const json top = message_by(alice, "top");
  const json threaded = message_by(bob, "in thread", {{"e", root, "", "root"}});
  const std::string top_id = top["id"], threaded_id = threaded["id"];
  struct Case {
    json last;
    bool is_dm;
    run_progress::JournalThread thread;
    std::optional<std::string> quote;
  };
  const std::vector<Case> cases = {
      {top, false, {}, top_id},
      {top, true, {}, std::nullopt},
      {threaded, false, {root, root}, std::nullopt},
      {threaded, true, {root, threaded_id}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto spec = spec_of(batch_of({message_by(alice, "earlier"), c.last}), c.is_dm);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->thread, c.thread) << c.last.dump();
    EXPECT_EQ(spec->quote, c.quote);
    EXPECT_EQ(spec->request_text, c.last["content"]);
    EXPECT_EQ(spec->trigger_ids.size(), 2u);
    EXPECT_EQ(spec->trigger_ids[1], c.last["id"]);
    EXPECT_EQ(spec->authors[1], c.last["pubkey"]);
    EXPECT_EQ(spec->direct_or_scheduled, c.is_dm);
    EXPECT_TRUE(spec->coarse);
  }
  queue::FlushBatch empty;
  EXPECT_FALSE(spec_of(empty, false));
  EXPECT_FALSE(run_spec(nullptr, "run-2", "k", false, false, nullptr));
}

TEST_F(RunSpecTest, ResumesAnUnfinishedEarlierRunOfTheSameTriggers) {
  const json m = message_by(alice, "again");
  const std::string id = m["id"];
  ended("run-stopped", {id}, OutcomeStatus::kStopped);
  EXPECT_EQ(spec_of(batch_of({m}), false)->resumes, "run-stopped");
  ended("run-done", {id}, OutcomeStatus::kCompleted);  // the newest decides
  EXPECT_EQ(spec_of(batch_of({m}), false)->resumes, std::nullopt);
  ended("run-failed", {"x", id}, OutcomeStatus::kFailed);
  EXPECT_EQ(spec_of(batch_of({m}), false)->resumes, "run-failed");

  // A restart-resume entry naming a run wins, found on the interrupted events too; an entry
  // without one leaves the decision to the ended runs.
  const json cut = message_by(bob, "interrupted");
  auto batch = batch_of({m});
  batch.interrupted.push_back({event_of(cut), "mention", {}});
  resume::ResumeTable table{{cut["id"], {cut["id"], "run-from-restart", std::nullopt}}};
  EXPECT_EQ(spec_of(batch, false, &table)->resumes, "run-from-restart");
  resume::ResumeTable silent{{id, {id, std::nullopt, "a note"}},
                             {cut["id"], {cut["id"], "never-reached", std::nullopt}}};
  EXPECT_EQ(spec_of(batch, false, &silent)->resumes, "run-failed");
}

}  // namespace
}  // namespace tavrel::run_emitter::test
