// Runs a Node test peer of tests/peers (an ES module script) under Node: one JSON request on its
// stdin, one JSON answer from its stdout. A missing `node` or a missing tests/peers/node_modules
// is a test failure with a clear message (CI installs both), never a silent skip.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/child_process.hpp"
#include "support/paths.hpp"

namespace tavrel::test {

// The answer of tests/peers/<script>, or nothing after recording a test failure that says why.
inline std::optional<nlohmann::json> run_node_peer(const std::string& script_name,
                                                   const nlohmann::json& request) {
  if (!std::filesystem::exists(peers_dir() / "node_modules" / "nostr-tools")) {
    ADD_FAILURE() << "tests/peers/node_modules is missing: run `npm ci` in tests/peers "
                     "(scripts/install-deps.sh does it)";
    return std::nullopt;
  }
  ChildProcess::Options options;
  options.argv = {"node", (peers_dir() / script_name).string()};
  options.cwd = peers_dir();
  options.pipe_stdin = true;
  auto child = ChildProcess::start(std::move(options));
  if (!child) {
    ADD_FAILURE() << child.error();
    return std::nullopt;
  }
  const std::string output = child->communicate(request.dump());
  const int status = child->wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << script_name << " failed (status " << status << "); output: " << output;
    return std::nullopt;
  }
  auto parsed = nlohmann::json::parse(output, nullptr, false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << script_name << " answered something that is not JSON: " << output;
    return std::nullopt;
  }
  return parsed;
}

// tests/peers/nostr_peer.mjs: the general nostr-tools peer.
inline std::optional<nlohmann::json> run_nostr_peer(const nlohmann::json& request) {
  return run_node_peer("nostr_peer.mjs", request);
}

}  // namespace tavrel::test
