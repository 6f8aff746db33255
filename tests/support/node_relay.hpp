// Runs tests/peers/nostr_relay.mjs, the Node test relay (NIP-01, NIP-42, and the HTTP /query,
// /count and /events of the relay's REST side), as a child in a process group of its own.
//
// `start` launches it, waits (bounded) for the port it prints, and returns it running; the
// relay is killed with its whole process group when the object is destroyed. `kill` and
// `restart` end it abruptly and bring it back on the same port with the same event store, for
// tests of reconnection and of events stored while a client was away.
//
// A missing `node` or tests/peers/node_modules is a test failure (recorded with ADD_FAILURE and
// a null result), never a skip. Used from the test's thread; `start` blocks for at most
// `kStartLimit`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tavrel::test {

struct NodeRelayOptions {
  std::filesystem::path store;           // the events file; empty: a fresh one of the relay's own
  std::optional<TestCertificates> tls;   // serve wss and https with its server certificate
  std::uint16_t port = 0;                // 0: a free port
  std::vector<std::string> flags;        // more arguments, e.g. "--no-challenge", "--no-pong"
};

class NodeRelay {
 public:
  // Node's start-up on a loaded two-core machine takes seconds; the bound costs time only when
  // the relay fails to start.
  static constexpr auto kStartLimit = std::chrono::seconds(60);

  // The running relay, or null after recording a test failure that says why.
  static std::unique_ptr<NodeRelay> start(NodeRelayOptions options);
  ~NodeRelay() = default;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>" or "wss://127.0.0.1:<port>".
  std::string url() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string http_url() const;
  const std::filesystem::path& store() const { return options_.store; }

  // The relay's process id, also its process group (-1 while it is not running); for tests that
  // pause it with SIGSTOP.
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // Ends the relay at once (SIGKILL to its group), as a crash would.
  void kill();
  // Starts it again on the same port and store; false (with a recorded failure) if it failed.
  bool restart();

 private:
  explicit NodeRelay(NodeRelayOptions options);
  bool launch();

  NodeRelayOptions options_;
  TempDir dir_;  // the certificate files and the default store
  std::optional<ChildProcess> child_;
  std::uint16_t port_ = 0;
};

}  // namespace tavrel::test
