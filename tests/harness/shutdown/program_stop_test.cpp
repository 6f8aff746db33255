// The built program's orderly stop against the Node test relay and four SDK test agents, the first
// of which leaves a grandchild that ignores SIGTERM in its process group: SIGTERM, SIGINT and
// SIGHUP each give the stop's lines in order, presence "offline" on the relay, status 0 and no
// process in any agent's group; a relay that stops answering (paused with SIGSTOP) does not hold
// the stop past its bounds, and signals sent again during the stop do not cut it short. The time
// from the signal to the exit is printed for the record, and checked only against the sequence's
// own bounds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/node_relay.hpp"
#include "support/paths.hpp"
#include "support/peers_installed.hpp"
#include "support/processes.hpp"
#include "support/program_store.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kAgents = 4;
// Bounds for a loaded two-core machine: they cost time only when the test fails.
constexpr auto kLineBound = 120s;
constexpr auto kGroupEndBound = 20s;
// The stop's own bounds with idle agents: each agent 5 s after its kill, the offline presence
// 2 s, the relay task 5 s.
constexpr auto kStopBound = kAgents * 5s + 2s + 5s;

// The agent command: each start appends its process id (its group) to a file, the first start
// also leaves a grandchild that ignores SIGTERM, then it becomes the SDK test agent.
class AgentScript {
 public:
  AgentScript() {
    std::ofstream script(command());
    script << "#!/bin/sh\n"
           << "echo $$ >> '" << (dir_ / "pids").string() << "'\n"
           << "if [ \"$(wc -l < '" << (dir_ / "pids").string() << "')\" = 1 ]; then\n"
           << "  (trap '' TERM; exec sleep 600) &\n"
           << "fi\n"
           << "exec node '" << (peers_dir() / "acp_agent.mjs").string() << "' \"$@\"\n";
    script.close();
    std::filesystem::permissions(command(), std::filesystem::perms::owner_all);
  }
  std::string command() const { return (dir_ / "acp-agent").string(); }
  std::vector<pid_t> groups() const { return read_pids(dir_ / "pids"); }

 private:
  TempDir dir_{"tavrel-stop-agent"};
};

bool group_ends_within(pid_t group, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!live_group_members(group).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::size_t find_line(const std::vector<std::string>& lines, std::string_view text,
                      std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return std::string::npos;
}

// The presence contents the agent published, in order, from the relay's journal.
std::vector<std::string> presence_published(const std::filesystem::path& journal) {
  std::vector<std::string> out;
  std::ifstream in(journal);
  for (std::string line; std::getline(in, line);) {
    const json msg = json::parse(line);
    if (msg[0] == "EVENT" && msg[1]["kind"] == 20001 && msg[1]["pubkey"] == kProgramAgentPubkey) {
      out.push_back(msg[1]["content"]);
    }
  }
  return out;
}

struct StopRun {
  std::vector<std::string> lines;
  int status = -1;
  std::chrono::milliseconds stop_took{};
  std::vector<pid_t> groups;
};

// Starts the program with four agents, waits for its start-up to end, pauses the relay when
// asked, sends `signal` and collects everything until the program exits. With
// `signal_again_after`, both signals are sent again once that line of the stop is read.
StopRun run_and_stop(NodeRelay& relay, int signal, bool pause_relay,
                     std::optional<std::string> signal_again_after = std::nullopt) {
  AgentScript agents;
  StopRun run;
  // A resume entry that names no stored event: its line is start-up's last, after the signal
  // watchers are in place. Debug lines show each agent reaped.
  const std::string resume = json::array({{{"event_id", std::string(64, '0')}}}).dump();
  ::setenv("TAVREL_ACP_RESUME_EVENTS", resume.c_str(), 1);
  ::setenv("TAVREL_LOG", "tavrel_acp=debug", 1);
  auto child = ChildProcess::start(
      {.argv = {tavrel_acp_program(), "--relay-url", relay.url(), "--private-key", kProgramAgentKey,
                "--agent-command", agents.command(), "--agents", std::to_string(kAgents)}});
  ::unsetenv("TAVREL_ACP_RESUME_EVENTS");
  ::unsetenv("TAVREL_LOG");
  if (!child) {
    ADD_FAILURE() << child.error();
    return run;
  }
  const std::string last_startup_line = "resume event not found on the relay";
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kLineBound);
  while (auto line = child->read_line(bound)) {
    run.lines.push_back(*line);
    if (line->find(last_startup_line) != std::string::npos) break;
  }
  run.groups = agents.groups();
  if (run.lines.empty() || run.lines.back().find(last_startup_line) == std::string::npos ||
      run.groups.size() != static_cast<std::size_t>(kAgents)) {
    ADD_FAILURE() << "start-up did not finish: " << testing::PrintToString(run.lines);
    return run;
  }
  EXPECT_GE(live_group_members(run.groups[0]).size(), 2u) << "the grandchild runs";

  if (pause_relay) {
    EXPECT_EQ(::kill(-relay.pid(), SIGSTOP), 0);
  }
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(::kill(child->pid(), signal), 0);
  bool signalled_again = false;
  while (auto line = child->read_line(bound)) {
    run.lines.push_back(*line);
    if (signal_again_after && !signalled_again &&
        line->find(*signal_again_after) != std::string::npos) {
      EXPECT_EQ(::kill(child->pid(), SIGINT), 0);
      EXPECT_EQ(::kill(child->pid(), SIGTERM), 0);
      signalled_again = true;
    }
  }
  if (signal_again_after) {
    EXPECT_TRUE(signalled_again);
  }
  run.status = child->wait();
  run.stop_took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - signalled);
  if (pause_relay) {
    EXPECT_EQ(::kill(-relay.pid(), SIGCONT), 0);
  }
  return run;
}

// `relay_warning`: a line the relay stop must log before "tavrel-acp stopped".
void expect_orderly_stop(const StopRun& run, const char* name,
                         std::optional<std::string> relay_warning = std::nullopt) {
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << name << " " << run.status;
  EXPECT_LT(run.stop_took, kStopBound) << name;
  std::cout << "[ MEASURED ] " << name << ": signal to exit " << run.stop_took.count() << " ms\n";
  for (pid_t group : run.groups) {
    EXPECT_TRUE(group_ends_within(group, kGroupEndBound)) << name << ": group " << group;
  }
  std::vector<std::string> in_order = {"shutting down", "shutdown: waiting for in-flight prompts"};
  for (int slot = 0; slot < kAgents; ++slot) {
    in_order.push_back("reaped idle agent on shutdown agent=" + std::to_string(slot));
  }
  in_order.push_back("presence set to offline");
  if (relay_warning) in_order.push_back(*relay_warning);
  in_order.push_back("tavrel-acp stopped");
  std::size_t at = 0;
  for (const auto& text : in_order) {
    at = find_line(run.lines, text, at);
    ASSERT_NE(at, std::string::npos) << name << ": " << text << "\n"
                                     << testing::PrintToString(run.lines);
  }
}

TEST(ProgramStop, EachSignalStopsInOrderWithNoAgentProcessLeft) {
  ASSERT_TRUE(peers_installed());
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const auto& c : cases) {
    TempDir dir("tavrel-stop");
    auto relay = NodeRelay::start({.flags = {"--journal", (dir / "journal.jsonl").string()}});
    ASSERT_TRUE(relay);
    const StopRun run = run_and_stop(*relay, c.signal, false);
    expect_orderly_stop(run, c.name);
    EXPECT_EQ(presence_published(dir / "journal.jsonl"),
              (std::vector<std::string>{"online", "offline"}))
        << c.name;
  }
}

TEST(ProgramStop, ARelayThatStopsAnsweringDoesNotHoldTheStop) {
  ASSERT_TRUE(peers_installed());
  auto relay = NodeRelay::start({});
  ASSERT_TRUE(relay);
  // The offline presence is only queued, so it is logged; the relay task then gets its 5 s,
  // during which a second SIGINT and SIGTERM change nothing.
  const StopRun run = run_and_stop(*relay, SIGTERM, true, "presence set to offline");
  expect_orderly_stop(run, "relay paused", "relay background task did not finish in 5s — aborting");
}

}  // namespace
}  // namespace tavrel::test
