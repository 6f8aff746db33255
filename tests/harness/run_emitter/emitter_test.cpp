// A run's emitter, seen from outside: the frames it offers the relay command queue, the posts
// it hands its poster and the journal lines it writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "harness/run_emitter/run_emitter_fixture.hpp"
#include "run_emitter/run_emitter_task.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::run_emitter::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Frame content is itself JSON text; parse throws on malformed content, which fails the test.
json content_of(const nostr::Event& e) { return json::parse(e.content); }
// The event type sits under content.event.type; the conversion to std::string throws if it is
// missing.
std::string type_of(const nostr::Event& e) { return content_of(e)["event"]["type"]; }

// The complete lines of a file another thread may still be writing.
std::vector<json> lines_of(const std::filesystem::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only newline-terminated lines are parsed, so a trailing line still being written is skipped;
  // for example "a\nb" yields just the first line.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    out.push_back(json::parse(text.substr(at, end - at)));
  }
  return out;
}

json document_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsing with exceptions off gives a discarded value instead of throwing when the snapshot is
  // missing, empty or half written.
  return json::parse(text, nullptr, false);
}

// Builds an ACP tool-call update for update_plan; the milestone and links travel in rawInput.
json plan_call(const std::string& id, json input) {
  return {{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", "update_plan"},
          {"kind", "other"}, {"status", "completed"}, {"rawInput", std::move(input)}};
}

class Emitting : public RunFixture {
 protected:
  RunSpec spec_for(const json& m, bool coarse = false) {
    auto batch = batch_of({m});
    // The run id is always uuid_text(1), the agent's own key is passed, DM is off, and coarse
    // chooses the detail level.
    return *run_spec(&batch, uuid_text(1), agent_keys->public_key().to_hex(), false, coarse,
                     nullptr);
  }
  std::size_t count(const std::string& type) {
    std::size_t n = 0;
    // published() drains the command channel on each call and keeps every frame, so counts only
    // grow; events of other kinds are skipped.
    for (const auto& e : published()) n += e.kind == kRunFrameKind && type_of(e) == type ? 1 : 0;
    return n;
  }
  tavrel::test::TempDir home;
};

TEST_F(Emitting, FramesPostsAndJournalOfARunFromStartToFinish) {
  auto s = make_service();
  s->journal_dir = home.path() / "runs";
  // A short heartbeat interval so at least two heartbeats arrive well within the wait.
  s->timings.heartbeat = 30ms;
  const json m = message_by(alice, "@scout, please fix the build");
  const std::string trigger = m["id"];
  std::optional<RunProgressHandle> handle;
  auto run = start(*s, spec_for(m), &handle);

  ASSERT_TRUE(eventually([&] { return count("run.started") == 1 && count("run.heartbeat") >= 2; }));
  handle->session_update(plan_call(
      "p1", {{"milestone", "Opened the pull request"},
             {"links", json::array({{{"url", "https://github.com/o/r/pull/7"}, {"kind", "pr"}}})}}));
  ASSERT_TRUE(eventually([&] { return poster->taken().size() == 1; }));
  // Each taken post is its text and tags; the milestone text must start the post.
  const auto [text, tags] = poster->taken()[0];
  EXPECT_EQ(text.find("Opened the pull request"), 0u) << text;
  // Milestone posts carry the run, the update kind and the trigger, in that order.
  EXPECT_EQ(texts(tags), (Rows{{"run", uuid_text(1)}, {"run_update", "milestone"},
                               {"run_trigger", trigger}}));

  handle->finish_in({std::nullopt, false, OutcomeStatus::kCompleted, std::nullopt}, "sess");
  // The finished frame goes out twice, a moment apart; the journal has it once.
  ASSERT_TRUE(eventually([&] { return count("run.finished") == 2; }));
  const auto frames = published();
  for (const auto& e : frames) {
    EXPECT_EQ(e.kind, kRunFrameKind);
    // Every frame, heartbeats and both finished copies included, carries only the channel and run
    // tags, and the same snapshot title.
    EXPECT_EQ(texts(e.tags), (Rows{{"h", kChannelText}, {"run", uuid_text(1)}}));
    EXPECT_EQ(content_of(e)["snapshot"]["title"], "Please fix the build");
  }
  const json first = content_of(frames.front());
  EXPECT_EQ(first["event"]["scope"]["tavrel"]["relay"], "relay.test");
  EXPECT_EQ(first["event"]["scope"]["tavrel"]["trigger_event_id"], trigger);

  // Journal files are named after the run id inside journal_dir: one events file and one snapshot
  // file.
  const auto events_file = home.path() / "runs" / (uuid_text(1) + ".events.jsonl");
  const auto snapshot_file = home.path() / "runs" / (uuid_text(1) + ".json");
  ASSERT_TRUE(eventually([&] {
    const auto lines = lines_of(events_file);
    return !lines.empty() && lines.back()["type"] == "run.finished";
  }));
  std::map<std::string, int> journalled;
  for (const auto& line : lines_of(events_file)) ++journalled[line["type"]];
  EXPECT_EQ(journalled["run.finished"], 1);
  // Heartbeats reach the relay but are never journalled.
  EXPECT_EQ(journalled["run.heartbeat"], 0);
  EXPECT_EQ(journalled["run.started"], 1);
  // The snapshot file is replaced apart from the events file, so its final state is waited for on
  // its own.
  ASSERT_TRUE(eventually([&] { return document_of(snapshot_file).value("state", "") == "finished"; }));
  const json doc = document_of(snapshot_file);
  EXPECT_EQ(doc["agent"], s->agent_id);
  EXPECT_EQ(doc["channel_id"], kChannelText);
  EXPECT_EQ(doc["trigger_event_ids"], json::array({trigger}));
  EXPECT_EQ(doc["quote"], trigger);
  EXPECT_EQ(doc["pid"], ::getpid());
  // An outside reader takes both files line by line.
  for (const auto& file : {events_file, snapshot_file}) {
    // Needs jq on PATH; -e makes the exit status nonzero on a parse error or a final false or
    // null, and . reads every JSON value in the file, so each JSONL line must parse.
    const std::string command = "jq -e -c . < '" + file.string() + "' > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << file;
  }

  // Nothing more once the run has ended: the emitter is gone.
  const std::size_t before = published().size();
  // An update after the run has finished publishes nothing.
  handle->session_update(plan_call("p2", {{"milestone", "late"}}));
  // Dropping the handle of a finished run publishes nothing either.
  handle.reset();
  EXPECT_EQ(published().size(), before);
}

TEST_F(Emitting, CoarseFramesOutFullDetailInTheJournal) {
  auto s = make_service();
  s->journal_dir = home.path() / "runs";
  std::optional<RunProgressHandle> handle;
  start(*s, spec_for(message_by(alice, "look"), true), &handle);
  // A read tool call whose title and path both name a file, to see where that name ends up.
  handle->session_update({{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"},
                          {"title", "Read secret-plans.md"}, {"kind", "read"},
                          {"status", "completed"},
                          {"locations", json::array({{{"path", "/w/secret-plans.md"}}})}});
  handle->finish_in({std::nullopt, false, OutcomeStatus::kCompleted, std::nullopt}, {});
  ASSERT_TRUE(eventually([&] { return count("run.finished") == 2; }));
  std::string wire;
  // All frame contents are joined so the file name is searched for anywhere on the wire.
  for (const auto& e : published()) wire += e.content;
  EXPECT_EQ(wire.find("secret-plans"), std::string::npos);
  EXPECT_NE(wire.find("\"detail_level\":\"coarse\""), std::string::npos);
  const auto snapshot_file = home.path() / "runs" / (uuid_text(1) + ".json");
  ASSERT_TRUE(eventually([&] { return document_of(snapshot_file).value("state", "") == "finished"; }));
  // The local snapshot keeps the full detail, the path included.
  EXPECT_NE(document_of(snapshot_file).dump().find("secret-plans.md"), std::string::npos);
}

TEST_F(Emitting, AFullRelayQueueLosesFramesButNotTheRun) {
  // A command channel that holds a single command.
  auto s = make_service(1);
  nostr::Event filler = event_of(message_by(bob, "filler"));
  // The filler takes the only slot, so the run's frames find the channel full and are dropped.
  ASSERT_TRUE(s->publisher.try_publish_event(filler));
  std::optional<RunProgressHandle> handle;
  start(*s, spec_for(message_by(alice, "go")), &handle);
  ASSERT_TRUE(eventually([&] {
    return logs.contains(Level::kDebug, "run_progress", "run frame dropped: Connection closed");
  }));
  const auto dropped = logs.find(Level::kDebug, "run_progress", "run frame dropped: Connection closed");
  EXPECT_EQ(dropped[0].field("run_id")->value, uuid_text(1));
  // The drop log names the run and the frame's seq; the first frame dropped has seq 1.
  EXPECT_EQ(dropped[0].field("seq")->value, "1");
  // This call drains the filler and frees the slot, so the finished frames that follow can be
  // queued.
  ASSERT_EQ(published().size(), 1u);  // the filler
  handle->finish_in({std::nullopt, false, OutcomeStatus::kCompleted, std::nullopt}, {});
  ASSERT_TRUE(eventually([&] { return count("run.finished") >= 1; }));
}

// frame_tags depends only on the spec's channel, run id, root and parent.
TEST(FrameTags, ChannelRunAndThreadPlace) {
  RunSpec spec;
  spec.run_id = "r";
  spec.channel = kChannel;
  const std::string root(64, 'a'), parent(64, 'b');
  EXPECT_EQ(texts(frame_tags(spec)), (Rows{{"h", kChannelText}, {"run", "r"}}));
  spec.root = spec.parent = root;
  // When root and parent are the same event, a single e tag marked reply is enough.
  EXPECT_EQ(texts(frame_tags(spec)), (Rows{{"h", kChannelText}, {"run", "r"}, {"e", root, "", "reply"}}));
  spec.parent = parent;
  // A distinct root and parent give a root-marked tag, then a reply-marked one.
  EXPECT_EQ(texts(frame_tags(spec)), (Rows{{"h", kChannelText}, {"run", "r"}, {"e", root, "", "root"},
                                           {"e", parent, "", "reply"}}));
}

}  // namespace
}  // namespace tavrel::run_emitter::test
