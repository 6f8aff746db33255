// The built program stopped by a signal before its main loop runs: SIGTERM, SIGINT and SIGHUP
// during the eager pool start (an agent that never answers `initialize`, alone or after one that
// started) and during the relay's connection retries (a port that refuses) each end start-up
// with status 1 and "Error: start-up stopped by <signal>", and leave no process in any agent's
// process group, the agent's own child included.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/paths.hpp"
#include "support/peers_installed.hpp"
#include "support/processes.hpp"
#include "support/program_store.hpp"
#include "support/temp_dir.hpp"

// A namespace of its own: the test program may be built as one unity file with the stop test.
namespace tavrel::test::startup_signal {
namespace {

using namespace std::chrono_literals;

// Bounds for a loaded two-core machine: they cost time only when the test fails.
constexpr auto kPhaseBound = 60s;
constexpr auto kExitBound = 30s;
constexpr auto kGroupEndBound = 10s;

// The agent command: each start appends its process id (its group) to a file and leaves a child
// in its group; the first `answering` starts then become the SDK test agent, the others never
// answer anything.
class AgentScript {
 public:
  explicit AgentScript(int answering) {
    const std::string pids = (dir_ / "pids").string();
    std::ofstream script(command());
    script << "#!/bin/sh\n"
           << "echo $$ >> '" << pids << "'\n"
           << "sleep 600 &\n"
           << "if [ \"$(wc -l < '" << pids << "')\" -le " << answering << " ]; then\n"
           << "  exec node '" << (peers_dir() / "acp_agent.mjs").string() << "' \"$@\"\n"
           << "fi\n"
           << "exec sleep 600\n";
    script.close();
    std::filesystem::permissions(command(), std::filesystem::perms::owner_all);
  }
  std::string command() const { return (dir_ / "acp-agent").string(); }
  std::vector<pid_t> groups() const { return read_pids(dir_ / "pids"); }

 private:
  TempDir dir_{"tavrel-startup-signal"};
};

// A local port bound but not listening: connections to it are refused for as long as it lives.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot reserve a port";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

template <class Condition>
bool holds_within(std::chrono::milliseconds limit, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

enum class Phase {
  kHandshake,        // the only agent never answers
  kSecondHandshake,  // the first agent started, the second never answers
  kRelayRetries,     // the agent started, the relay refuses
};

struct Case {
  const char* name;
  int signal;
  Phase phase;
};

void run_case(const Case& c) {
  SCOPED_TRACE(c.name);
  const int agents = c.phase == Phase::kSecondHandshake ? 2 : 1;
  AgentScript script(c.phase == Phase::kHandshake ? 0 : 1);
  RefusingPort relay;
  // Standard error joins standard output, so that the fatal line is read with the log.
  auto child = ChildProcess::start(
      {.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", tavrel_acp_program(), "--relay-url",
                relay.url(), "--private-key", kProgramAgentKey, "--agent-command", script.command(),
                "--agents", std::to_string(agents)}});
  ASSERT_TRUE(child) << child.error();

  std::vector<std::string> lines;
  const auto phase_bound = std::chrono::duration_cast<std::chrono::milliseconds>(kPhaseBound);
  if (c.phase == Phase::kRelayRetries) {
    const std::string retrying = "retrying initial relay connect (attempt 1)";
    while (auto line = child->read_line(phase_bound)) {
      lines.push_back(*line);
      if (line->find(retrying) != std::string::npos) break;
    }
    ASSERT_FALSE(lines.empty());
    ASSERT_NE(lines.back().find(retrying), std::string::npos) << testing::PrintToString(lines);
  } else {
    // The last agent has started and left its child: it is waiting for an answer.
    const bool hanging = holds_within(phase_bound, [&] {
      const auto groups = script.groups();
      return groups.size() == static_cast<std::size_t>(agents) &&
             live_group_members(groups.back()).size() >= 2;
    });
    ASSERT_TRUE(hanging) << "the agents did not start";
  }
  const std::vector<pid_t> groups = script.groups();
  ASSERT_EQ(groups.size(), static_cast<std::size_t>(agents));

  ASSERT_EQ(::kill(child->pid(), c.signal), 0);
  const auto exit_bound = std::chrono::duration_cast<std::chrono::milliseconds>(kExitBound);
  while (auto line = child->read_line(exit_bound)) lines.push_back(*line);
  const int status = child->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
      << "wait status " << status << (WIFSIGNALED(status) ? " (killed by the signal)" : "");
  const std::string fatal = std::string("Error: start-up stopped by SIG") + sigabbrev_np(c.signal);
  EXPECT_NE(std::find(lines.begin(), lines.end(), fatal), lines.end())
      << testing::PrintToString(lines);

  for (pid_t group : groups) {
    const auto group_bound = std::chrono::duration_cast<std::chrono::milliseconds>(kGroupEndBound);
    EXPECT_TRUE(holds_within(group_bound, [&] { return live_group_members(group).empty(); }))
        << "group " << group << " still has " << live_group_members(group).size() << " process(es)";
    ::kill(-group, SIGKILL);  // survivors of a failed case do not outlive the test
  }
}

TEST(StartupSignal, EachSignalInEachPhaseEndsStartupWithNoAgentProcessLeft) {
  ASSERT_TRUE(peers_installed());
  const Case cases[] = {
      {"SIGTERM, handshake", SIGTERM, Phase::kHandshake},
      {"SIGINT, handshake", SIGINT, Phase::kHandshake},
      {"SIGHUP, handshake", SIGHUP, Phase::kHandshake},
      {"SIGTERM, second handshake", SIGTERM, Phase::kSecondHandshake},
      {"SIGINT, second handshake", SIGINT, Phase::kSecondHandshake},
      {"SIGHUP, second handshake", SIGHUP, Phase::kSecondHandshake},
      {"SIGTERM, relay retries", SIGTERM, Phase::kRelayRetries},
      {"SIGINT, relay retries", SIGINT, Phase::kRelayRetries},
      {"SIGHUP, relay retries", SIGHUP, Phase::kRelayRetries},
  };
  for (const auto& c : cases) run_case(c);
}

}  // namespace
}  // namespace tavrel::test::startup_signal
