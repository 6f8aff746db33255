// The built program answers: with the Node test relay and the ACP SDK test agent, a message of the
// agent's owner that p-tags the agent is taken from the relay, queued, given to the agent as a
// turn, and the agent's answer lands on the relay in the message's place (its channel, quoting
// it), signed by the agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "support/child_process.hpp"
#include "support/node_peer.hpp"
#include "support/node_relay.hpp"
#include "support/paths.hpp"
#include "support/peers_installed.hpp"
#include "support/program_store.hpp"
#include "support/temp_dir.hpp"
#include "support/tracked_agent.hpp"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kAgentKey =
    "0000000000000000000000000000000000000000000000000000000000000003";
constexpr const char* kChannel = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";
// Bounds for a loaded two-core machine running the suite in parallel: they cost time only when
// the test fails.
constexpr auto kStartBound = 120s;
constexpr auto kAnswerBound = 90s;
constexpr auto kGroupEndBound = 20s;

// A run's progress post (the acknowledgement a turn gets when it runs long, as it does on a
// loaded machine) is tagged "run_update": it is not a reply.
bool is_progress_post(const json& event) {
  for (const json& tag : event.value("tags", json::array())) {
    if (tag.is_array() && !tag.empty() && tag[0] == "run_update") return true;
  }
  return false;
}

// The agent's replies in the store: kind 9 events written by the agent.
std::vector<json> agent_messages(const std::filesystem::path& store, const std::string& agent) {
  std::vector<json> out;
  std::ifstream in(store);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    json e = json::parse(line, nullptr, false);
    if (e.is_object() && e["kind"] == 9 && e["pubkey"] == agent && !is_progress_post(e)) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

TEST(Answer, AMessageTaggingTheAgentIsAnsweredInItsPlace) {
  ASSERT_TRUE(peers_installed());
  TempDir dir("tavrel-answer");
  const auto owner = nostr::Keys::generate();
  const std::string agent_pubkey = nostr::Keys::parse(kAgentKey)->public_key().to_hex();
  {
    std::ofstream out(dir / "events.jsonl");
    write_channel(out, owner, kChannel, agent_pubkey);
  }
  auto relay = NodeRelay::start({.store = dir / "events.jsonl"});
  ASSERT_TRUE(relay);
  auto agent = TrackedAgent::sdk_agent();
  auto child = ChildProcess::start(
      {.argv = {(binary_dir() / "src/tavrel-acp").string(), "--relay-url", relay->url(),
                "--private-key", kAgentKey, "--agent-command", agent.command(), "--agent-owner",
                owner.public_key().to_hex(), "--agents", "1"}});
  ASSERT_TRUE(child) << child.error();
  std::vector<std::string> lines;
  while (auto line =
             child->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(kStartBound))) {
    lines.push_back(*line);
    if (line->find("presence set to online") != std::string::npos) break;
  }
  ASSERT_FALSE(lines.empty());
  ASSERT_NE(lines.back().find("presence set to online"), std::string::npos)
      << testing::PrintToString(lines);

  // The owner writes to the agent, through nostr-tools.
  const json request = {
      {"url", relay->url()},
      {"sk", std::string(owner.secret_key().to_hex().expose())},
      {"templates", json::array({{{"kind", 9},
                                  {"created_at", std::time(nullptr)},
                                  {"tags", json::array({json::array({"h", kChannel}),
                                                        json::array({"p", agent_pubkey})})},
                                  {"content", "hello, what can you do?"}}})}};
  const auto published = run_node_peer("nostr_publisher.mjs", request);
  ASSERT_TRUE(published);
  const std::string question = (*published)["events"][0]["id"];

  // The answer: read the program's output meanwhile, so its pipe never fills.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
  std::vector<json> answers;
  while (answers.empty() && std::chrono::steady_clock::now() < deadline) {
    if (auto line = child->read_line(200ms)) lines.push_back(*line);
    answers = agent_messages(dir / "events.jsonl", agent_pubkey);
  }
  ASSERT_EQ(answers.size(), 1u) << testing::PrintToString(lines);
  const json& answer = answers[0];
  EXPECT_FALSE(answer["content"].get<std::string>().empty());
  bool in_channel = false, refers = false;
  for (const json& tag : answer["tags"]) {
    if (tag[0] == "h" && tag[1] == kChannel) in_channel = true;
    if ((tag[0] == "q" || tag[0] == "e") && tag[1] == question) refers = true;
  }
  EXPECT_TRUE(in_channel) << answer.dump();
  EXPECT_TRUE(refers) << "the answer sits in the question's thread: " << answer.dump();

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  while (auto line = child->read_line(30000ms)) lines.push_back(*line);
  const int status = child->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(agent.group_ends_within(kGroupEndBound)) << "no agent process is left";
}

}  // namespace
}  // namespace tavrel::test
