// Runs tests/peers/nostr_peer.mjs under Node: one JSON request on its stdin, one JSON answer
// from its stdout. A missing `node` or a missing tests/peers/node_modules is a test failure with
// a clear message (CI installs both), never a silent skip.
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

// The peer's answer, or nothing after recording a test failure that says why.
inline std::optional<nlohmann::json> run_nostr_peer(const nlohmann::json& request) {
  if (!std::filesystem::exists(peers_dir() / "node_modules" / "nostr-tools")) {
    ADD_FAILURE() << "tests/peers/node_modules is missing: run `npm ci` in tests/peers "
                     "(scripts/install-deps.sh does it)";
    return std::nullopt;
  }
  ChildProcess::Options options;
  options.argv = {"node", (peers_dir() / "nostr_peer.mjs").string()};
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
    ADD_FAILURE() << "nostr_peer.mjs failed (status " << status << "); output: " << output;
    return std::nullopt;
  }
  auto parsed = nlohmann::json::parse(output, nullptr, false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "nostr_peer.mjs answered something that is not JSON: " << output;
    return std::nullopt;
  }
  return parsed;
}

}  // namespace tavrel::test
