// Restarts under a running conversation: the relay going away and coming back (between two
// messages, in the middle of a turn) and the program itself started again with the list of the
// requests it left unanswered. Every message is answered, and none twice.
#include <gtest/gtest.h>

#include "restart_support.hpp"

namespace tavrel::test::e2e {
namespace {

bool file_has_line(const std::filesystem::path& file, std::string_view wanted) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

// A message published while the program is away from the relay (the relay killed and started
// again on its store) comes with the resubscription; the message answered before the restart,
// which the resubscription hands over again, is not answered a second time.
TEST(Restart, TheRelayRestartedBetweenMessagesLosesNothingAndAnswersNothingTwice) {
  Scenario s({});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  const json before = s.mention(kOwner, "what is the build status?");
  ASSERT_TRUE(before.is_object());
  ASSERT_TRUE(Scenario::eventually([&] { return !answers_to(s, before["id"]).empty(); }))
      << testing::PrintToString(s.lines());

  s.relay().kill();
  ASSERT_TRUE(s.eventually_logged("reconnect attempt 1 failed")) << testing::PrintToString(s.lines());
  ASSERT_TRUE(s.relay().restart());
  // Published at once: the program is still waiting out its back-off and has not subscribed.
  const json during = s.mention(kOwner, "and the deploy?");
  ASSERT_TRUE(during.is_object());
  ASSERT_TRUE(Scenario::eventually([&] { return !answers_to(s, during["id"]).empty(); }))
      << testing::PrintToString(s.lines());
  ASSERT_TRUE(s.logged("reconnect succeeded")) << testing::PrintToString(s.lines());
  const json after = s.mention(kOwner, "thanks, one more thing");
  ASSERT_TRUE(after.is_object());
  ASSERT_TRUE(Scenario::eventually([&] { return !answers_to(s, after["id"]).empty(); }))
      << testing::PrintToString(s.lines());

  const int status = s.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const json& message : {before, during, after}) {
    EXPECT_EQ(answers_to(s, message["id"]).size(), 1u)
        << message["content"] << testing::PrintToString(answers_to(s, message["id"]));
  }
}

// The relay goes away while the agent works on a message. The turn ends while it is gone (and
// the relay is back before the reply's submission gives up, or only after its post failed and
// the request was put back), or after it is back. Either way the answer reaches the relay once.
TEST(Restart, TheRelayRestartedMidTurnStillGetsTheAnswerOnce) {
  enum class Back { kBeforeTheTurnEnds, kWhileTheReplyIsSubmitted, kAfterTheReplyFailed };
  for (const Back back :
       {Back::kBeforeTheTurnEnds, Back::kWhileTheReplyIsSubmitted, Back::kAfterTheReplyFailed}) {
    SCOPED_TRACE(back == Back::kBeforeTheTurnEnds         ? "back before the turn ends"
                 : back == Back::kWhileTheReplyIsSubmitted ? "back while the reply is submitted"
                                                           : "back after the reply failed");
    TempDir marks("tavrel-e2e-marks");
    Scenario s({.agent_args = {"--prompt", "hold", "--hold-file", (marks / "release").string(),
                               "--turn-log", (marks / "turns").string()}});
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.eventually_logged("presence set to online"))
        << testing::PrintToString(s.lines());
    const json question = s.mention(kOwner, "please fix the build");
    ASSERT_TRUE(question.is_object());
    ASSERT_TRUE(Scenario::eventually([&] { return file_has_line(marks / "turns", "prompt"); }))
        << testing::PrintToString(s.lines());

    s.relay().kill();
    ASSERT_TRUE(s.eventually_logged("reconnect attempt 1 failed"))
        << testing::PrintToString(s.lines());
    if (back == Back::kBeforeTheTurnEnds) {
      ASSERT_TRUE(s.relay().restart());
      ASSERT_TRUE(s.eventually_logged("reconnect succeeded")) << testing::PrintToString(s.lines());
      std::ofstream(marks / "release").close();
    } else {
      std::ofstream(marks / "release").close();
      ASSERT_TRUE(Scenario::eventually([&] { return file_has_line(marks / "turns", "done"); }));
      if (back == Back::kAfterTheReplyFailed) {
        ASSERT_TRUE(s.eventually_logged("trusted reply publish"))
            << testing::PrintToString(s.lines());
      }
      ASSERT_TRUE(s.relay().restart());
    }
    ASSERT_TRUE(Scenario::eventually([&] { return !answers_to(s, question["id"]).empty(); }))
        << testing::PrintToString(s.lines());
    const int status = s.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(answers_to(s, question["id"]).size(), 1u)
        << testing::PrintToString(answers_to(s, question["id"]));
    if (back != Back::kAfterTheReplyFailed) {
      EXPECT_EQ(TurnLog::read(marks / "turns").prompts, 1u) << "the message was not served again";
    }
  }
}

// The program is killed in the middle of a turn; a second message comes while it is gone. Its
// supervisor starts it again with both in the resume list (newest first) and a look-back that
// hands the relay's own copies over as well: each is answered once, the oldest first, and the
// agent is told the earlier attempt was interrupted.
TEST(Restart, TheProgramRestartedWithTheResumeListAnswersTheInterruptedMessagesOnce) {
  TempDir marks("tavrel-e2e-marks");
  Scenario s({.agent_args = {"--prompt", "hang", "--turn-log", (marks / "turns").string()}});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.eventually_logged("presence set to online")) << testing::PrintToString(s.lines());
  const json interrupted = s.mention(kOwner, "please fix the build");
  ASSERT_TRUE(interrupted.is_object());
  ASSERT_TRUE(Scenario::eventually([&] { return file_has_line(marks / "turns", "prompt"); }))
      << testing::PrintToString(s.lines());

  const int killed = s.stop(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
  // The orphaned agent ends by itself once its input closes.
  EXPECT_TRUE(s.agent().group_ends_within(std::chrono::milliseconds(20000)));
  const json while_away = s.direct(kOwner, "are you there?");
  ASSERT_TRUE(while_away.is_object());

  const json resume = json::array(
      {{{"event_id", while_away["id"]}},
       {{"event_id", interrupted["id"]}, {"resumes", "run-1"}, {"note", "the harness was killed"}}});
  s.restart_program(SIGKILL, {.agent_args = {"--record-lines", (marks / "lines").string()},
                              .env = {"TAVREL_ACP_RESUME_EVENTS=" + resume.dump(),
                                      "TAVREL_SUBSCRIBE_LOOKBACK_SECS=3600",
                                      "TAVREL_LOG=tavrel_acp=debug"}});
  ASSERT_TRUE(Scenario::eventually([&] {
    return !answers_to(s, interrupted["id"]).empty() && !answers_in(s, kDmChannel).empty();
  })) << testing::PrintToString(s.lines());
  EXPECT_TRUE(s.logged("dropping the relay's copy of a resume event"));
  const int status = s.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(answers_to(s, interrupted["id"]).size(), 1u)
      << testing::PrintToString(answers_to(s, interrupted["id"]));
  EXPECT_EQ(answers_in(s, kDmChannel).size(), 1u)
      << testing::PrintToString(answers_in(s, kDmChannel));

  std::vector<std::string> prompts;
  for (const auto& request : json_lines(marks / "lines")) {
    if (request.value("method", "") == "session/prompt") prompts.push_back(request["params"].dump());
  }
  ASSERT_EQ(prompts.size(), 2u) << testing::PrintToString(prompts);
  EXPECT_NE(prompts[0].find("[Resuming]"), std::string::npos) << prompts[0];
  EXPECT_NE(prompts[0].find(interrupted["id"].get<std::string>()), std::string::npos)
      << "the oldest first: " << prompts[0];
  EXPECT_NE(prompts[0].find("the harness was killed"), std::string::npos) << prompts[0];
  EXPECT_NE(prompts[1].find(while_away["id"].get<std::string>()), std::string::npos) << prompts[1];
  EXPECT_TRUE(s.agent().group_ends_within(std::chrono::milliseconds(20000)));
}

}  // namespace
}  // namespace tavrel::test::e2e
