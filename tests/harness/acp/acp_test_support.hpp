// What the agent-client tests share: short limits, a small runtime, an assertion usable inside
// coroutines, the scripted test agent (tests/support/agent) and a recording run-progress feed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "acp/client.hpp"
#include "base/json.hpp"
#include "run_emitter/run_progress_handle.hpp"
#include "runtime/runtime.hpp"
#include "support/recording_run.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::acp::test_support {

using namespace std::chrono_literals;

// ASSERT_* cannot be used inside a coroutine: record the failure and end the coroutine.
#define CO_ASSERT(cond)                                     \
  do {                                                      \
    if (!(cond)) {                                          \
      ADD_FAILURE() << "assertion failed: " #cond;          \
      throw std::runtime_error("assertion failed: " #cond); \
    }                                                       \
  } while (0)

inline const std::string kAgent = TAVREL_TEST_AGENT;

// Short limits: no test waits for the production ones. The request limit is a bound for
// requests that are answered; tests that wait for it to pass set their own.
inline ClientOptions short_limits() {
  ClientOptions o;
  o.write_timeout = 150ms;
  o.exit_wait = 300ms;
  o.request_timeout = 20s;
  return o;
}

// Limits for the Node test peers: bounds for Node's start-up on a loaded machine, not waits.
inline ClientOptions peer_limits() {
  ClientOptions o = short_limits();
  o.request_timeout = 30s;
  o.exit_wait = 5s;
  return o;
}

inline runtime::Runtime::Options small_runtime() {
  runtime::Runtime::Options o;
  o.worker_threads = 2;
  o.blocking_threads = 2;
  return o;
}

// The scripted test agent playing `steps`, recording every line it reads into a file.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(nlohmann::json steps) : steps_(std::move(steps)) {}

  runtime::awaitable<AcpClient> start(ClientOptions options = short_limits()) {
    std::vector<std::string> args = {"--record", record_path(), "--script", steps_.dump()};
    auto client = co_await AcpClient::spawn_with_process_group(kAgent, std::move(args), {}, false,
                                                               true, false, options);
    if (!client) ADD_FAILURE() << client.error().to_string();
    CO_ASSERT(client.has_value());
    co_return std::move(*client);
  }

  // Every line the agent has read so far, parsed.
  std::vector<nlohmann::json> received() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(base::parse_json_strict(line).value());
    }
    return lines;
  }

  std::string record_path() const { return (dir_ / "received.ndjson").string(); }

 private:
  nlohmann::json steps_;
  test::TempDir dir_{"tavrel-acp-agent"};
};

using tavrel::test::RecordingRun;

inline nlohmann::json notification(std::string method, nlohmann::json params) {
  return {{"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
}

inline nlohmann::json session_update(nlohmann::json update, std::string session = "s-1") {
  return notification("session/update",
                      {{"sessionId", std::move(session)}, {"update", std::move(update)}});
}

inline nlohmann::json chunk(std::string text) {
  return session_update({{"sessionUpdate", "agent_message_chunk"},
                         {"content", {{"type", "text"}, {"text", std::move(text)}}}});
}

inline nlohmann::json tool_call(nlohmann::json title) {
  nlohmann::json update = {{"sessionUpdate", "tool_call"}, {"toolCallId", "c"}, {"kind", "read"}};
  if (!title.is_null()) update["title"] = std::move(title);
  return session_update(std::move(update));
}

inline nlohmann::json answer(std::uint64_t id, nlohmann::json result) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

}  // namespace tavrel::acp::test_support
