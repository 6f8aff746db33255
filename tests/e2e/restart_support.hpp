// Helpers of the restart and chaos scenarios: the answers a message got (the run's
// acknowledgement post is not an answer), and the turn log of the SDK test agents.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e_fixture.hpp"

namespace tavrel::test::e2e {

// The run's "On it. …" post quotes the request too; it says the agent is on it, it answers nothing.
inline bool acknowledgement(const json& event) {
  return event.value("content", "").rfind("On it.", 0) == 0;
}

// The agent's stored messages that answer `event_id` (quote or reference it), acknowledgements
// left out.
inline std::vector<json> answers_to(const Scenario& s, const std::string& event_id) {
  std::vector<json> out;
  for (auto& reply : s.replies_to(event_id)) {
    if (!acknowledgement(reply)) out.push_back(std::move(reply));
  }
  return out;
}

// The agent's stored messages in `channel`, acknowledgements left out.
inline std::vector<json> answers_in(const Scenario& s, const std::string& channel) {
  std::vector<json> out;
  for (auto& message : s.agent_messages_in(channel)) {
    if (!acknowledgement(message)) out.push_back(std::move(message));
  }
  return out;
}

// What an agent's --turn-log file says: the agents in the order they started, and whether each
// is in a turn now.
struct TurnLog {
  std::vector<pid_t> started;
  std::map<pid_t, bool> in_turn;
  std::size_t prompts = 0;

  static TurnLog read(const std::filesystem::path& file) {
    TurnLog log;
    std::ifstream in(file);
    long pid = 0;
    std::string what;
    while (in >> pid >> what) {
      const auto agent = static_cast<pid_t>(pid);
      if (what == "started") {
        log.started.push_back(agent);
        log.in_turn[agent] = false;
      } else if (what == "prompt") {
        log.in_turn[agent] = true;
        ++log.prompts;
      } else if (what == "done") {
        log.in_turn[agent] = false;
      }
    }
    return log;
  }
};

}  // namespace tavrel::test::e2e
