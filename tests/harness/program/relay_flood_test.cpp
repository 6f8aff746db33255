// The built program under a flood of relay events: the Node test relay holds 50,000 messages of
// the agent's channel and sends them all the moment the channel is subscribed, so the main loop
// always has a relay event waiting. SIGTERM in the middle of the flood still ends the harness in
// its orderly way (agents shut down, presence "offline", relay closed) well before the flood
// would have been worked through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "run_program.hpp"
#include "support/child_process.hpp"
#include "support/node_relay.hpp"
#include "support/peers_installed.hpp"
#include "support/program_store.hpp"
#include "support/temp_dir.hpp"
#include "support/tracked_agent.hpp"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFloodAgentKey =
    "0000000000000000000000000000000000000000000000000000000000000002";
constexpr const char* kFloodChannel = "0c6f1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
constexpr int kFlood = 50000;
constexpr auto kFloodLineBound = 120s;
// The stop's own bounds (agents, offline presence, relay) with room for a loaded machine.
constexpr auto kStopBound = 30s;

// The agent's membership, the channel's metadata and the flood, all from one admin.
void seed_flood(const std::filesystem::path& store, const std::string& agent_pubkey) {
  const auto admin = nostr::Keys::generate();
  std::ofstream out(store);
  write_channel(out, admin, kFloodChannel, agent_pubkey, "busy");
  nostr::EventTemplate message;
  message.kind = 9;
  message.tags = {{"h", kFloodChannel}};
  for (int i = 0; i < kFlood; ++i) {
    message.content = "flood " + std::to_string(i);
    out << nostr::sign_event(message, admin)->as_json() << "\n";
  }
}

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

// Lines that end with the harness's own message `text`.
std::size_t count_messages(const std::vector<std::string>& lines, std::string_view text) {
  const std::string tail = "tavrel_acp: " + std::string(text);
  std::size_t n = 0;
  for (const auto& line : lines) n += line.ends_with(tail);
  return n;
}

TEST(RelayFlood, SigtermDuringAFloodStopsInOrder) {
  ASSERT_TRUE(peers_installed());
  TempDir dir("tavrel-relay-flood");
  const std::string agent_pubkey = nostr::Keys::parse(kFloodAgentKey)->public_key().to_hex();
  seed_flood(dir / "events.jsonl", agent_pubkey);
  auto relay = NodeRelay::start({.store = dir / "events.jsonl"});
  ASSERT_TRUE(relay);
  auto agent = TrackedAgent::sdk_agent();

  // Every flood message is refused by the author gate with a debug line of its own.
  ASSERT_EQ(::setenv("TAVREL_LOG", "info,tavrel_acp=debug", 1), 0);
  auto child = ChildProcess::start(
      {.argv = {(binary_dir() / "src/tavrel-acp").string(), "--relay-url", relay->url(),
                "--private-key", kFloodAgentKey, "--agent-command", agent.command(), "--agents",
                "1", "--subscribe", "all", "--respond-to", "nobody"}});
  ::unsetenv("TAVREL_LOG");
  ASSERT_TRUE(child) << child.error();
  const std::string dropped = "inbound author gate — dropping event";
  std::vector<std::string> lines;
  std::size_t seen = 0;
  while (auto line = child->read_line(
             std::chrono::duration_cast<std::chrono::milliseconds>(kFloodLineBound))) {
    lines.push_back(*line);
    if (line->find(dropped) != std::string::npos && ++seen == 100) break;
  }
  ASSERT_EQ(seen, 100u) << testing::PrintToString(lines);

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  const auto signalled = std::chrono::steady_clock::now();
  while (auto line =
             child->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(kStopBound))) {
    lines.push_back(*line);
  }
  const int status = child->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, kStopBound);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(count_messages(lines, "shutting down"), 1u);
  EXPECT_EQ(count_messages(lines, "presence set to offline"), 1u);
  EXPECT_EQ(count_messages(lines, "tavrel-acp stopped"), 1u);
  EXPECT_LT(count_lines(lines, dropped), static_cast<std::size_t>(kFlood))
      << "the signal was taken while the flood still came in";
  EXPECT_TRUE(agent.group_ends_within(20s)) << "no agent process is left";
}

}  // namespace
}  // namespace tavrel::test
