// A run's frames through the relay client to the Node test relay (tests/peers/nostr_relay.mjs):
// the relay accepts them (they are ephemeral, so its websocket journal shows what arrived) and
// nostr-tools verifies every one; the tags come in order and the finished frame arrives twice.
#include <gtest/gtest.h>

#include <fstream>

#include "harness/run_emitter/run_emitter_fixture.hpp"
#include "relay/harness_relay.hpp"
#include "run_emitter/run_emitter_task.hpp"
#include "support/node_peer.hpp"
#include "support/node_relay.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::run_emitter::test {
namespace {

// The run frames the relay received, in arrival order.
std::vector<json> frames_received(const std::filesystem::path& journal) {
  // Reads the relay's websocket journal and keeps, in file order, each event carried by a
  // run-frame EVENT message.
  std::vector<json> out;
  std::ifstream in(journal);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only newline-terminated lines are parsed, so a line the relay is still writing waits for the
  // next poll.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const json message = json::parse(text.substr(at, end - at));
    // A client EVENT message is the two-element array ["EVENT", event]; any other message in the
    // journal is skipped.
    if (message.is_array() && message.size() == 2 && message[0] == "EVENT" &&
        message[1]["kind"] == kRunFrameKind) {
      out.push_back(message[1]);
    }
  }
  return out;
}

class NodeRelayFrames : public RunFixture {};

TEST_F(NodeRelayFrames, FramesArriveSignedInOrderAndTheFinishedOneTwice) {
  tavrel::test::TempDir dir;
  const auto journal = dir.path() / "journal.jsonl";
  // Starts the Node relay, writing its websocket journal to the temp file; the result is empty if
  // the peer could not be started.
  auto node = tavrel::test::NodeRelay::start({.flags = {"--journal", journal.string()}});
  ASSERT_TRUE(node);
  auto connected = rt.block_on(
      runtime::owned([&]() -> runtime::awaitable<expected<relay::HarnessRelay, relay::RelayError>> {
        co_return co_await relay::HarnessRelay::connect(node->url(), std::nullopt, agent_keys);
      }));
  ASSERT_TRUE(connected) << connected.error().to_string();

  auto s = make_service();
  // Swapping in the live connection's publisher sends the frames over the websocket instead of
  // into the test's command channel.
  s->publisher = connected->event_publisher();
  const std::string root(64, 'a');
  // The trigger carries only a root e tag, which is the case the per-frame tag check below relies
  // on.
  const json m = message_by(alice, "@scout, please fix the build", {{"e", root, "", "root"}});
  auto batch = batch_of({m});
  auto spec = *run_spec(&batch, uuid_text(7), agent_keys->public_key().to_hex(), true, false,
                        nullptr);
  std::optional<RunProgressHandle> handle;
  start(*s, spec, &handle);
  handle->session_update({{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"},
                          {"title", "Run npm test"}, {"kind", "execute"}, {"status", "pending"},
                          {"rawInput", {{"command", "npm test"}}}});
  handle->finish_in({std::nullopt, false, OutcomeStatus::kCompleted, std::nullopt}, "sess");

  // Counts finished frames by parsing each frame's content string, since the journal holds content
  // as text.
  auto finished_count = [&] {
    int n = 0;
    for (const auto& f : frames_received(journal)) {
      n += json::parse(f["content"].get<std::string>())["event"]["type"] == "run.finished";
    }
    return n;
  };
  // A longer limit than the default, because every frame goes through an outside process.
  ASSERT_TRUE(eventually([&] { return finished_count() == 2; }, 10s));
  const auto frames = frames_received(journal);
  ASSERT_GE(frames.size(), 3u);

  json texts = json::array();
  for (const auto& f : frames) texts.push_back(f.dump());
  // The Node peer checks each serialized event, and results come back in the same order as the
  // texts sent.
  const auto verdict = tavrel::test::run_nostr_peer({{"op", "verify"}, {"texts", texts}});
  ASSERT_TRUE(verdict);
  std::vector<std::uint64_t> seqs;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE((*verdict)["results"][i]["valid"].get<bool>()) << frames[i].dump();
    EXPECT_EQ(frames[i]["pubkey"], agent_keys->public_key().to_hex());
    // The trigger names only its root, which is therefore also its parent.
    EXPECT_EQ(frames[i]["tags"], json::array({{"h", kChannelText},
                                              {"run", uuid_text(7)},
                                              {"e", root, "", "reply"}}));
    // The seq is read from inside the content.
    seqs.push_back(json::parse(frames[i]["content"].get<std::string>())["event"]["seq"]);
  }
  // In order, the repeated finished frame last.
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  // Both finished copies have the same seq, so seqs are sorted but not strictly increasing, and
  // the last two are equal.
  EXPECT_EQ(seqs[seqs.size() - 1], seqs[seqs.size() - 2]);
  EXPECT_EQ(json::parse(frames[0]["content"].get<std::string>())["event"]["type"], "run.started");

  // The relay connection is shut down before the Node relay object goes out of scope at the end of
  // the test.
  rt.block_on(runtime::owned([&]() -> runtime::awaitable<void> { co_await connected->shutdown(); }));
}

}  // namespace
}  // namespace tavrel::run_emitter::test
