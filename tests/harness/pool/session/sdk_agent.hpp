// The ACP SDK test agent (tests/peers/acp_agent.mjs) for the session tests: started under node in
// a process group of its own with the options a test scripts, initialised, and recording every
// line it reads so that a test can check what the agent received.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "acp/client.hpp"
#include "base/json.hpp"
#include "runtime/runtime.hpp"
#include "support/paths.hpp"
#include "support/peers_installed.hpp"

namespace tavrel::pool::test {

// ASSERT_* cannot be used inside a coroutine: record the failure and end the coroutine.
#define SESSION_CO_ASSERT(cond)                             \
  do {                                                      \
    if (!(cond)) {                                          \
      ADD_FAILURE() << "assertion failed: " #cond;          \
      throw std::runtime_error("assertion failed: " #cond); \
    }                                                       \
  } while (0)

// Limits for the Node peer: bounds for Node's start-up on a loaded machine, not waits.
inline acp::ClientOptions sdk_agent_limits() {
  acp::ClientOptions o;
  o.write_timeout = std::chrono::seconds(5);
  o.exit_wait = std::chrono::seconds(5);
  o.request_timeout = std::chrono::seconds(30);
  return o;
}

class SdkAgent {
 public:
  // `args`: the agent's options (see the script's header).
  explicit SdkAgent(std::vector<std::string> args = {}) : args_(std::move(args)) {}

  // Starts and initialises the agent; returns the client and the initialize answer.
  runtime::awaitable<std::pair<acp::AcpClient, nlohmann::json>> start(
      acp::ClientOptions options = sdk_agent_limits()) {
    SESSION_CO_ASSERT(tavrel::test::peers_installed());
    std::vector<std::string> argv = {(tavrel::test::peers_dir() / "acp_agent.mjs").string(),
                                     "--record-lines", lines_path()};
    argv.insert(argv.end(), args_.begin(), args_.end());
    auto client = co_await acp::AcpClient::spawn_with_process_group(
        "node", std::move(argv), {}, false, true, false, options);
    if (!client) ADD_FAILURE() << "cannot start node: " << client.error().to_string();
    SESSION_CO_ASSERT(client.has_value());
    auto init = co_await client->initialize();
    if (!init) ADD_FAILURE() << init.error().to_string();
    SESSION_CO_ASSERT(init.has_value());
    co_return std::make_pair(std::move(*client), std::move(*init));
  }

  // The requests the agent has read so far, in order (answers and notifications left out).
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(lines_path());
    for (std::string line; std::getline(in, line);) {
      auto message = base::parse_json_strict(line);
      if (message && message->contains("method") && message->contains("id")) {
        out.push_back(std::move(*message));
      }
    }
    return out;
  }
  // The params of the requests of `method`, in order.
  std::vector<nlohmann::json> params_of(std::string_view method) const {
    std::vector<nlohmann::json> out;
    for (auto& request : requests()) {
      if (request["method"] == method) out.push_back(request.value("params", nlohmann::json()));
    }
    return out;
  }
  // The methods of the requests, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& request : requests()) out.push_back(request["method"].get<std::string>());
    return out;
  }
  // Everything the agent read, as text.
  std::string raw() const {
    std::ifstream in(lines_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string lines_path() const { return (dir_.path / "lines.ndjson").string(); }

 private:
  // The agent's record directory, removed with the agent. (Not support/temp_dir.hpp: the broker
  // helpers that some of these tests include declare a directory type of the same name.)
  struct RecordDir {
    RecordDir() {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "tavrel-session-agentXXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      path = pattern;
    }
    ~RecordDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    RecordDir(const RecordDir&) = delete;
    RecordDir& operator=(const RecordDir&) = delete;
    std::filesystem::path path;
  };

  std::vector<std::string> args_;
  RecordDir dir_;
};

}  // namespace tavrel::pool::test
