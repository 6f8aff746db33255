// The long-running mode of the built program against the Node test relay and the ACP SDK test
// agent: its start-up in order, what it asks of the relay, its stop on SIGTERM with no agent
// process left, and the fatal start-up errors with their "Error: ..." line and status 1.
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
using nlohmann::json;

constexpr const char* kLongRunningChannel = "5b8c7a2e-1f3d-4c6b-9a0e-2d4f6a8c0e1b";
// Bounds for a loaded two-core machine: they cost time only when the test fails.
constexpr auto kLongRunningLineBound = 120s;
constexpr auto kLongRunningGroupEndBound = 20s;

// A relay store holding the agent's membership of one channel, the channel's metadata and two
// messages of the channel: a question and the owner's "!shutdown" to the agent. Returns the
// messages' ids.
std::vector<std::string> seed_channel(const std::filesystem::path& store) {
  const auto admin = nostr::Keys::generate();
  std::ofstream out(store);
  write_channel(out, admin, kLongRunningChannel, kProgramAgentPubkey);
  nostr::EventTemplate question;
  question.kind = 9;
  question.content = "where were we?";
  question.tags = {{"h", kLongRunningChannel}};
  nostr::EventTemplate command = question;
  command.content = "!shutdown";
  command.tags.push_back({"p", kProgramAgentPubkey});
  std::vector<std::string> ids;
  for (auto& t : {question, command}) {
    auto event = nostr::sign_event(t, admin);
    out << event->as_json() << "\n";
    ids.push_back(event->id.to_hex());
  }
  return ids;
}

std::vector<json> journal(const std::filesystem::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// The position of the first line at or after `from` that contains `text`, or npos.
std::size_t find_line(const std::vector<std::string>& lines, std::string_view text,
                      std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return std::string::npos;
}

TEST(LongRunning, StartsServesTheRelayAndStopsOnSigterm) {
  ASSERT_TRUE(peers_installed());
  TempDir dir("tavrel-long-running");
  const auto resumed = seed_channel(dir / "events.jsonl");
  auto relay = NodeRelay::start(
      {.store = dir / "events.jsonl", .flags = {"--journal", (dir / "journal.jsonl").string()}});
  ASSERT_TRUE(relay);
  auto agent = TrackedAgent::sdk_agent();
  const std::string owner = nostr::Keys::generate().public_key().to_hex();

  // The resume inbox is the last step of start-up, after the signal watchers: its lines say
  // that SIGTERM now stops the harness in order. The child inherits this environment.
  const std::string resume = json::array({{{"event_id", resumed[0]}}, {{"event_id", resumed[1]}}})
                                 .dump();
  ASSERT_EQ(::setenv("TAVREL_ACP_RESUME_EVENTS", resume.c_str(), 1), 0);
  auto child = ChildProcess::start(
      {.argv = {tavrel_acp_program(), "--relay-url", relay->url(), "--private-key",
                kProgramAgentKey, "--agent-command", agent.command(), "--agent-owner", owner,
                "--agents", "1", "--relay-observer"}});
  ::unsetenv("TAVREL_ACP_RESUME_EVENTS");
  ASSERT_TRUE(child) << child.error();
  const std::string last_startup_line = "resume event is a control command — not replaying it";
  std::vector<std::string> lines;
  while (auto line = child->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
             kLongRunningLineBound))) {
    lines.push_back(*line);
    if (line->find(last_startup_line) != std::string::npos) break;
  }
  ASSERT_FALSE(lines.empty());
  ASSERT_NE(lines.back().find(last_startup_line), std::string::npos)
      << testing::PrintToString(lines);
  ASSERT_TRUE(agent.pid());
  EXPECT_EQ(::kill(-*agent.pid(), 0), 0) << "the agent runs";

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  while (auto line = child->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
             kLongRunningLineBound))) {
    lines.push_back(*line);
  }
  const int status = child->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(agent.group_ends_within(kLongRunningGroupEndBound)) << "no agent process is left";

  // The start-up lines, in their order.
  const std::vector<std::string> in_order = {
      "tavrel-acp starting: relay=" + relay->url(),
      "agent initialized: {",
      "agent initialized agent=0 name=\"tavrel-test-sdk-agent\"",
      "agent_pool_ready agents=1",
      "connected to relay at " + relay->url(),
      "subscribed to membership notifications",
      "agent owner: " + owner,
      "relay observer enabled",
      "discovered 1 channel(s)",
      std::string("subscribed to channel ") + kLongRunningChannel,
      "presence set to online",
      "resume event fetched — queueing it as a new mention event_id=\"" + resumed[0],
      "resume event fetched — queueing it as a new mention event_id=\"" + resumed[1],
      last_startup_line + " event_id=\"" + resumed[1],
      "shutting down",
      "presence set to offline",
      "tavrel-acp stopped",
  };
  std::size_t at = 0;
  for (const auto& text : in_order) {
    at = find_line(lines, text, at);
    ASSERT_NE(at, std::string::npos) << text << "\n" << testing::PrintToString(lines);
  }

  // What the relay saw: authentication, the membership and channel subscriptions, presence.
  bool authed = false, membership = false, channel = false, control = false;
  std::vector<std::string> presence;
  for (const auto& msg : journal(dir / "journal.jsonl")) {
    const std::string type = msg[0];
    if (type == "AUTH") authed = msg[1]["pubkey"] == kProgramAgentPubkey;
    if (type == "REQ") {
      for (std::size_t i = 2; i < msg.size(); ++i) {
        const json& f = msg[i];
        if (f.contains("kinds") && f["kinds"] == json::array({44100, 44101})) membership = true;
        if (f.contains("#h") && f["#h"] == json::array({kLongRunningChannel})) channel = true;
        if (f.contains("kinds") && f["kinds"] == json::array({24200}) && f.contains("#p") &&
            f["#p"] == json::array({kProgramAgentPubkey})) {
          control = true;
        }
      }
    }
    if (type == "EVENT" && msg[1]["kind"] == 20001 && msg[1]["pubkey"] == kProgramAgentPubkey) {
      EXPECT_EQ(msg[1]["tags"], json::array());
      presence.push_back(msg[1]["content"]);
    }
  }
  EXPECT_TRUE(authed);
  EXPECT_TRUE(membership);
  EXPECT_TRUE(channel);
  EXPECT_TRUE(control) << "the owner's control frames are subscribed";
  EXPECT_EQ(presence, (std::vector<std::string>{"online", "offline"}));
}

TEST(LongRunning, FatalStartupErrors) {
  ASSERT_TRUE(peers_installed());
  auto plain = NodeRelay::start({});
  auto refusing = NodeRelay::start({.flags = {"--relay-url", "ws://elsewhere.example"}});
  auto no_query = NodeRelay::start({.flags = {"--refuse-query"}});
  ASSERT_TRUE(plain && refusing && no_query);
  auto agent = TrackedAgent::sdk_agent();
  const std::string key = std::string("TAVREL_PRIVATE_KEY=") + kProgramAgentKey;
  // A lazy pool starts no agent, so these reach the relay at once.
  auto lazy_at = [&](const NodeRelay& relay, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--relay-url", relay.url(), "--lazy-pool",
                                     "--agent-command", agent.command()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error_start;  // standard error begins with it
  };
  const Case cases[] = {
      {"bad configuration", {}, {"TAVREL_PRIVATE_KEY=nope"},
       "Error: configuration error: failed to parse nostr keys: "},
      {"relay refused", lazy_at(*refusing), {key},
       "Error: relay connect error: Auth failed: invalid: relay tag"},
      {"channel discovery failing", lazy_at(*no_query), {key},
       "Error: channel discovery error: HTTP error: "},
      {"all agents failing",
       {"--relay-url", plain->url(), "--agent-command", "/nonexistent/adapter", "--agents", "2"},
       {key},
       "Error: all 2 agents failed to start — cannot continue\n"},
      {"relative contained root", lazy_at(*plain), {key, "TAVREL_ACP_CONTAINED_ROOT=work/rooms"},
       "Error: TAVREL_ACP_CONTAINED_ROOT must be an absolute path\n"},
      {"rules file missing",
       lazy_at(*plain, {"--subscribe", "config", "--config", "/nonexistent/rules.toml"}), {key},
       "Error: failed to read file: "},
  };
  for (const auto& c : cases) {
    auto outcome = run_program(c.args, c.env);
    EXPECT_EQ(outcome.status, 1) << c.name << "\n" << outcome.out << outcome.err;
    EXPECT_EQ(outcome.err.rfind(c.error_start, 0), 0u) << c.name << ": " << outcome.err;
  }
  EXPECT_FALSE(agent.pid()) << "no agent was started by a lazy pool";
}

}  // namespace
}  // namespace tavrel::test
