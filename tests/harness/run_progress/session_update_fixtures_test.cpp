// The recorded session-update streams under testdata/session_updates are what real agents send:
// every line must pass the ACP SDK's own schema (tests/peers/acp_schema_check.mjs), so that the
// run tracker is tested on messages a real agent could produce.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_progress/text_cleaning.hpp"
#include "support/node_peer.hpp"
#include "support/paths.hpp"

namespace tavrel::run_progress {
namespace {

using nlohmann::json;

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(SessionUpdateFixturesTest, EveryLinePassesTheSdkSchema) {
  const auto dir = test::testdata("session_updates");
  std::vector<std::string> lines, origins;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".jsonl") continue;
    const auto file_lines = lines_of(entry.path());
    for (std::size_t i = 0; i < file_lines.size(); ++i) {
      lines.push_back(file_lines[i]);
      origins.push_back(entry.path().filename().string() + ":" + std::to_string(i + 1));
    }
  }
  ASSERT_GE(lines.size(), 20u);
  // The check itself must refuse what the SDK refuses (it accepts unknown enumeration texts, so
  // these break the shape instead).
  const std::vector<std::string> refused = {
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":7}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text"}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"plan","entries":[]}}})",
      R"({"jsonrpc":"2.0","method":"session/prompt","params":{}})",
  };
  json request = {{"lines", lines}};
  for (const auto& line : refused) request["lines"].push_back(line);

  auto answer = test::run_node_peer("acp_schema_check.mjs", request);
  ASSERT_TRUE(answer);
  const json& results = (*answer)["results"];
  ASSERT_EQ(results.size(), lines.size() + refused.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(results[i]["ok"].get<bool>()) << origins[i] << ": " << results[i].dump();
  }
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_FALSE(results[lines.size() + i]["ok"].get<bool>()) << refused[i];
  }
}

// The pull request a shell tool opened is found in the output of its recorded update.
TEST(SessionUpdateFixturesTest, PullRequestOpenedByShellIsFound) {
  std::optional<PullRequest> found;
  for (const auto& line : lines_of(test::testdata("session_updates/pull_request_by_shell.jsonl"))) {
    const json update = json::parse(line)["params"]["update"];
    if (update.value("toolCallId", "") == "toolu_05" && update.contains("status")) {
      found = pull_request_in::from_tool_update(update);
    }
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->number, 42u);
  EXPECT_EQ(found->link.url, "https://github.com/acme/queue/pull/42");
}

}  // namespace
}  // namespace tavrel::run_progress
