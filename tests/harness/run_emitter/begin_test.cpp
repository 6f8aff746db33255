// The turn runner's entry into run progress, and the run's chat posts through the trusted-reply
// publishing.
#include <gtest/gtest.h>

#include "harness/run_emitter/run_emitter_fixture.hpp"

namespace tavrel::run_emitter::test {
namespace {

using pool::ChannelInfoSeed;
using pool::PromptContext;

class Begin : public RunFixture {
 protected:
  void begin_turn(std::shared_ptr<PromptContext> context, acp::AcpClient& client,
                  std::optional<queue::FlushBatch> batch, std::string run_id) {
    // block_on runs the begin coroutine to completion, so its effects on the client and on the
    // process-wide ended-run registry are visible as soon as this returns; the batch and the run
    // id are moved in, so each call needs fresh values.
    rt.block_on(begin(context, client, std::move(batch), std::move(run_id)));
  }
};

TEST_F(Begin, ReplacesALeftoverRunAndStartsOneOnlyForABatchWithRunProgressOn) {
  auto service = make_service();
  auto context = make_context(ChannelInfoSeed{{kChannel, {"dm with alice", "dm"}}});
  context->run_progress = service;
  context->agent_audience = true;
  acp::AcpClient client = spawn_idle_agent();
  const json old_trigger = message_by(alice, "earlier");
  auto old_batch = batch_of({old_trigger});
  // The leftover run is started straight on the service and attached by hand, so only begin's
  // replacement of an already attached run is exercised here.
  client.set_run_progress(service->start_run(
      *run_spec(&old_batch, "run-old", "k", true, false, nullptr), poster, rt.executor()));

  const json m = message_by(alice, "@scout, please fix the build");
  begin_turn(context, client, batch_of({m}), "run-new");
  // The leftover run ended as stopped by a crash; the new one is attached.
  const auto old_end = EndedRuns::process_wide().ended_run_for({old_trigger["id"]});
  ASSERT_TRUE(old_end);
  EXPECT_EQ(old_end->reason, OutcomeReason::kCrash);
  auto run = attached_run(client);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->place().run_id, "run-new");
  // The channel was seeded as a "dm" channel, which the run's place reports.
  EXPECT_TRUE(run->place().is_dm);
  EXPECT_FALSE(run->place().journal_enabled);
  run->with_tracker([](run_progress::RunTracker& t) {
    // The title is the message text with the leading mention dropped and the first word
    // capitalized, as the expected value shows.
    EXPECT_EQ(t.model().title, "Please fix the build");
    EXPECT_TRUE(t.model().quiet);  // a direct message
  });

  // A heartbeat turn (no batch) ends the attached run and starts none.
  begin_turn(context, client, std::nullopt, "run-beat");
  EXPECT_FALSE(client.run_progress);
  // The replaced run is found by its trigger, the message of the second begin.
  EXPECT_TRUE(EndedRuns::process_wide().ended_run_for({m["id"]}));

  // Run progress off: nothing starts.
  auto off = make_context();
  begin_turn(off, client, batch_of({message_by(alice, "x")}), "run-off");
  // The client had no run after the heartbeat turn, so this shows begin attaches none when run
  // progress is off.
  EXPECT_FALSE(client.run_progress);
}

TEST_F(Begin, ReplyPosterPostsATaggedTrustedReplyAndLogsAFailure) {
  auto context = make_context(ChannelInfoSeed{{kChannel, {"general", "stream"}}});
  const json m = message_by(alice, "do it");
  ReplyPoster reply_poster(batch_of({m}), context);
  rt.block_on(reply_poster.post("On it.", {{"run", "r1"}, {"run_update", "ack"}}));
  // Only stored events of kind 9 are counted, which is the kind the reply poster publishes.
  const auto stored = stored_of_kind(*relay, 9);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["content"], "On it.");
  // Tag order: the channel tag first, a q tag quoting the trigger, the caller's tags in the order
  // given, and the audience tag last.
  EXPECT_EQ(stored[0]["tags"], json::array({{"h", kChannelText}, {"q", m["id"]}, {"run", "r1"},
                                            {"run_update", "ack"}, {"audience", "agent"}}));

  // Failing both endpoints makes the next post fail; post still returns normally and the failure
  // shows only as a debug log.
  relay->script("/events", error_reply());
  relay->script("/query", error_reply());
  rt.block_on(reply_poster.post("Milestone.", {{"run", "r1"}}));
  bool logged = false;
  // The log message starts with the fixed prefix followed by the error text, so only the prefix is
  // matched.
  for (const auto& r : logs.records()) {
    logged |= r.level == Level::kDebug && r.target == "run_progress" &&
              r.message.starts_with("run post not stored: ");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tavrel::run_emitter::test
