// Setup mode of the built program against the Node test relay, with mentions made and nudges
// checked by nostr-tools: one nudge per mention in the mention's thread, none for a repeated
// event, other kinds, upper-case "p" tags or the agent's own events; a relay restart survived;
// SIGTERM ending it at once; and the fatal start-up errors with their "Error: ..." line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../program/run_program.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "setup_mode/payload.hpp"
#include "support/child_process.hpp"
#include "support/node_peer.hpp"
#include "support/node_relay.hpp"
#include "support/peers_installed.hpp"
#include "support/program_store.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kChannel = "5b8c7a2e-1f3d-4c6b-9a0e-2d4f6a8c0e1b";
// Bounds for a loaded two-core machine: they cost time only when the test fails.
constexpr auto kLineBound = 120s;
constexpr auto kSignalEndBound = 20s;

const std::string kPayload = R"({"agent_name":"Ada","agent_pubkey":")" +
                             std::string(kProgramAgentPubkey) +
                             R"(","requirements":[{"surface":"env_key","key":"OPENAI_API_KEY"}]})";

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A store in which the agent belongs to one (non-DM) channel.
void seed_channel(const std::filesystem::path& store) {
  std::ofstream out(store);
  write_channel(out, nostr::Keys::generate(), kChannel, kProgramAgentPubkey);
}

json chat(int kind, json tags, std::string content) {
  json all = json::array({json::array({"h", kChannel})});
  for (auto& t : tags) all.push_back(t);
  return {{"kind", kind}, {"created_at", now_secs()}, {"tags", all}, {"content", content}};
}

// Publishes through nostr-tools' relay client; the signed events in order.
std::vector<json> publish(const NodeRelay& relay, const std::string& sk, json templates) {
  auto answer = run_node_peer("nostr_publisher.mjs",
                              {{"url", relay.url()}, {"sk", sk}, {"templates", templates}});
  return answer ? (*answer)["events"].get<std::vector<json>>() : std::vector<json>{};
}

class SetupProgram {
 public:
  // Reads lines until one contains `text`; false when the output ends or the bound passes.
  bool wait_for(ChildProcess& child, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kLineBound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto line = child.read_line(left);
      if (!line) return false;
      lines.push_back(*line);
      if (line->find(text) != std::string::npos) return true;
    }
  }
  std::vector<std::string> lines;
};

TEST(SetupModeProgram, NudgesEachMentionOnceSurvivesARelayRestartAndDiesOnSigterm) {
  ASSERT_TRUE(peers_installed());
  TempDir dir("tavrel-setup-mode");
  seed_channel(dir / "events.jsonl");
  auto relay = NodeRelay::start(
      {.store = dir / "events.jsonl", .flags = {"--journal", (dir / "journal.jsonl").string()}});
  ASSERT_TRUE(relay);
  const auto owner = nostr::Keys::generate();
  const std::string owner_hex = owner.public_key().to_hex();
  const std::string owner_sk(owner.secret_key().to_hex().expose());

  ASSERT_EQ(::setenv("TAVREL_ACP_SETUP_PAYLOAD", kPayload.c_str(), 1), 0);
  auto child = ChildProcess::start({.argv = {tavrel_acp_program(), "--relay-url", relay->url(),
                                             "--private-key", kProgramAgentKey, "--agent-command",
                                             "/nonexistent/adapter", "--agent-owner", owner_hex}});
  ::unsetenv("TAVREL_ACP_SETUP_PAYLOAD");
  ASSERT_TRUE(child) << child.error();
  SetupProgram out;
  ASSERT_TRUE(out.wait_for(*child, std::string("setup-mode: subscribed to channel ") + kChannel))
      << testing::PrintToString(out.lines);

  const json mention_tag = json::array({"p", kProgramAgentPubkey});
  // The agent's own mention of itself, then a thread start, events of no interest and a
  // mention in the channel's timeline.
  auto own =
      publish(*relay, kProgramAgentKey, json::array({chat(9, json::array({mention_tag}), "me")}));
  ASSERT_EQ(own.size(), 1u);
  auto first = publish(
      *relay, owner_sk,
      json::array({chat(9, json::array(), "thread start"),
                   chat(40002, json::array({mention_tag}), "other kind"),
                   chat(9, json::array({json::array({"P", kProgramAgentPubkey})}), "upper-case p"),
                   chat(9, json::array({mention_tag}), "timeline mention")}));
  ASSERT_EQ(first.size(), 4u);
  const std::string start_id = first[0]["id"], timeline_id = first[3]["id"];
  // A mention inside the thread.
  auto second = publish(*relay, owner_sk,
                        json::array({chat(46010,
                                          {json::array({"e", start_id, "", "root"}),
                                           json::array({"e", start_id, "", "reply"}), mention_tag},
                                          "thread mention")}));
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(out.wait_for(*child, "setup-mode: nudge published"))
      << testing::PrintToString(out.lines);
  ASSERT_TRUE(out.wait_for(*child, "setup-mode: nudge published"))
      << testing::PrintToString(out.lines);

  // The same event once more, then a relay restart that replays the stored mentions.
  ASSERT_EQ(publish(*relay, owner_sk, json::array({first[3]})).size(), 1u);
  relay->kill();
  ASSERT_TRUE(out.wait_for(*child, "setup-mode: relay event stream ended — requesting reconnect"));
  ASSERT_TRUE(relay->restart());
  auto third = publish(*relay, owner_sk,
                       json::array({chat(9, json::array({mention_tag}), "after restart")}));
  ASSERT_EQ(third.size(), 1u);
  ASSERT_TRUE(out.wait_for(*child, "setup-mode: nudge published"))
      << testing::PrintToString(out.lines);
  // A live mention after the replay: once it is answered, every replayed event was handled.
  auto fourth =
      publish(*relay, owner_sk, json::array({chat(9, json::array({mention_tag}), "live again")}));
  ASSERT_EQ(fourth.size(), 1u);
  ASSERT_TRUE(out.wait_for(*child, "setup-mode: nudge published"))
      << testing::PrintToString(out.lines);

  // SIGTERM: no handler is installed, so the signal ends the process at once.
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  while (auto line = child->read_line(
             std::chrono::duration_cast<std::chrono::milliseconds>(kSignalEndBound))) {
    out.lines.push_back(*line);
  }
  const int status = child->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, kSignalEndBound);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

  // The nudges on the relay, checked by nostr-tools.
  std::vector<json> nudges;
  std::ifstream store(dir / "events.jsonl");
  for (std::string line; std::getline(store, line);) {
    if (line.empty()) continue;
    json event = json::parse(line);
    if (event["pubkey"] == kProgramAgentPubkey && event["kind"] == 9 &&
        event["id"] != own[0]["id"]) {
      nudges.push_back(event);
    }
  }
  json texts = json::array();
  for (const auto& n : nudges) texts.push_back(n.dump());
  const auto verified = run_nostr_peer({{"op", "verify"}, {"texts", texts}});
  ASSERT_TRUE(verified);
  const auto body = setup_mode::SetupPayload::from_raw_env_value(kPayload);
  ASSERT_TRUE(body && *body);
  std::vector<std::string> threads;
  for (std::size_t i = 0; i < nudges.size(); ++i) {
    EXPECT_TRUE((*verified)["results"][i]["valid"].get<bool>());
    EXPECT_EQ(nudges[i]["content"], (*body)->nudge_body());
    const json& tags = nudges[i]["tags"];
    ASSERT_EQ(tags.size(), 3u) << tags.dump();
    EXPECT_EQ(tags[0], json::array({"h", kChannel}));
    EXPECT_EQ(tags[2], json::array({"p", owner_hex}));
    EXPECT_EQ(tags[1][2], "");
    EXPECT_EQ(tags[1][3], "reply");
    threads.push_back(tags[1][1]);
  }
  // One each for the timeline mention (its own thread), the thread mention (the thread's
  // root) and the two after the restart; none for the rest, none twice.
  std::sort(threads.begin(), threads.end());
  std::vector<std::string> expected = {timeline_id, start_id, third[0]["id"], fourth[0]["id"]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(threads, expected) << testing::PrintToString(out.lines);

  // Nothing of the long-running mode: no agent launched, no presence or typing, no orderly stop.
  std::ifstream journal(dir / "journal.jsonl");
  for (std::string line; std::getline(journal, line);) {
    const json msg = json::parse(line);
    if (msg[0] == "EVENT") {
      EXPECT_NE(msg[1]["kind"], 20001) << line;
      EXPECT_NE(msg[1]["kind"], 20002) << line;
    }
  }
  for (const auto& line : out.lines) {
    EXPECT_EQ(line.find("agent failed to spawn"), std::string::npos) << line;
    EXPECT_EQ(line.find("shutting down"), std::string::npos) << line;
  }
}

TEST(SetupModeProgram, FatalStartupErrors) {
  ASSERT_TRUE(peers_installed());
  auto plain = NodeRelay::start({});
  auto refusing = NodeRelay::start({.flags = {"--relay-url", "ws://elsewhere.example"}});
  auto no_query = NodeRelay::start({.flags = {"--refuse-query"}});
  ASSERT_TRUE(plain && refusing && no_query);
  const std::string key = std::string("TAVREL_PRIVATE_KEY=") + kProgramAgentKey;
  const std::string payload = "TAVREL_ACP_SETUP_PAYLOAD=" + kPayload;
  auto at = [](const NodeRelay& relay) {
    return std::vector<std::string>{"--relay-url", relay.url(), "--agent-command",
                                    "/nonexistent/adapter"};
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error_start;  // standard error begins with it
  };
  const Case cases[] = {
      {"requirement without surface",
       at(*plain),
       {key,
        R"(TAVREL_ACP_SETUP_PAYLOAD={"agent_name":"a","agent_pubkey":"k","requirements":[{"key":"K"}]})"},
       "Error: setup payload error: malformed TAVREL_ACP_SETUP_PAYLOAD: missing field `surface`\n"},
      {"only spaces",
       at(*plain),
       {key, "TAVREL_ACP_SETUP_PAYLOAD=   "},
       "Error: setup payload error: malformed TAVREL_ACP_SETUP_PAYLOAD: "},
      {"relay refused",
       at(*refusing),
       {key, payload},
       "Error: setup-mode relay connect error: Auth failed: invalid: relay tag"},
      {"channel discovery failing",
       at(*no_query),
       {key, payload},
       "Error: setup-mode channel discovery error: HTTP error: "},
  };
  for (const auto& c : cases) {
    auto outcome = run_program(c.args, c.env);
    EXPECT_EQ(outcome.status, 1) << c.name << "\n" << outcome.out << outcome.err;
    EXPECT_EQ(outcome.err.rfind(c.error_start, 0), 0u) << c.name << ": " << outcome.err;
  }
}

}  // namespace
}  // namespace tavrel::test
