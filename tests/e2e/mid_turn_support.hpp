// Helpers of the scenarios in which messages reach a channel while a turn runs there, or while
// the agents are paused: the SDK test agent's record of what it read, the replies to a set of
// messages, and the program's environment for one scenario.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_fixture.hpp"

namespace tavrel::test::e2e {

// Arguments for the SDK test agent that make it record every line it reads into `record` and
// let its "hold" prompts wait for `release` to exist.
inline std::vector<std::string> recording_agent_args(const std::filesystem::path& record,
                                                     const std::filesystem::path& release,
                                                     std::vector<std::string> more) {
  std::vector<std::string> args = {"--record-lines", record.string(), "--hold-file",
                                   release.string()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The requests of `method` the agent read, in order (each a JSON-RPC request object).
inline std::vector<json> agent_requests(const std::filesystem::path& record,
                                        std::string_view method) {
  std::vector<json> out;
  for (auto& line : json_lines(record)) {
    if (line.is_object() && line.value("method", "") == method && line.contains("id")) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

// The prompts the agent read that it was not asked to cancel while they ran: the turns that
// went on to an answer.
inline std::vector<json> completed_prompts(const std::filesystem::path& record) {
  std::vector<json> prompts;
  std::vector<bool> cancelled;
  for (auto& line : json_lines(record)) {
    if (!line.is_object()) continue;
    const std::string method = line.value("method", "");
    if (method == "session/prompt" && line.contains("id")) {
      prompts.push_back(std::move(line));
      cancelled.push_back(false);
    } else if (method == "session/cancel" && !prompts.empty()) {
      cancelled.back() = true;
    }
  }
  std::vector<json> out;
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    if (!cancelled[i]) out.push_back(std::move(prompts[i]));
  }
  return out;
}

// How many of `prompts` carry `message` as one of their batch's events (the conversation
// history above a batch shows no event ids).
inline std::size_t carried_by(const std::vector<json>& prompts, const json& message) {
  const std::string marker = "Event ID: " + message["id"].get<std::string>();
  std::size_t count = 0;
  for (const auto& prompt : prompts)
    count += prompt["params"].dump().find(marker) != std::string::npos;
  return count;
}

// Whether a request's text (its params, rendered) contains `text`.
inline bool mentions(const json& request, std::string_view text) {
  return request["params"].dump().find(text) != std::string::npos;
}

// Whether one line of the program's log holds both texts.
inline bool logged_with(const Scenario& s, std::string_view text, std::string_view field) {
  for (const auto& line : s.lines()) {
    if (line.find(text) != std::string::npos && line.find(field) != std::string::npos) return true;
  }
  return false;
}

// The agent's stored replies to each of `messages`, by message id.
inline std::map<std::string, std::size_t> reply_counts(const Scenario& s,
                                                       const std::vector<json>& messages) {
  std::map<std::string, std::size_t> counts;
  for (const auto& m : messages) counts[m["id"]] = s.replies_to(m["id"]).size();
  return counts;
}

// The sum of the agent's stored replies to `messages`.
inline std::size_t replies_to_any(const Scenario& s, const std::vector<json>& messages) {
  std::size_t total = 0;
  for (const auto& [id, count] : reply_counts(s, messages)) total += count;
  return total;
}

// Sets environment variables for the program a scenario starts (it inherits the test's
// environment) and puts them back as they were when it goes.
class ScenarioEnvironment {
 public:
  ScenarioEnvironment(std::initializer_list<std::pair<const char*, std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* before = std::getenv(name);
      saved_[name] = before ? std::optional<std::string>(before) : std::nullopt;
      ::setenv(name, value.c_str(), 1);
    }
  }
  ~ScenarioEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScenarioEnvironment(const ScenarioEnvironment&) = delete;
  ScenarioEnvironment& operator=(const ScenarioEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tavrel::test::e2e
