/*
 * Starts the Node test relay as a child process and keeps its port so it can be killed and brought
 * back. `start` checks that the Node packages are present, puts a default store inside the
 * object's temporary directory, writes the TLS files there when TLS is asked for, and then calls
 * `launch`. `launch` builds the command line, starts the child, and reads the first line the child
 * prints as its port. On success it writes that port back into the options, so `restart` (which is
 * `kill` then `launch`) comes back on it.
 */
#include "support/node_relay.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>

#include "support/paths.hpp"

namespace tavrel::test {

namespace {

// Truncates and rewrites the file; false when opening or writing failed, as the stream's state
// shows.
bool write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return out.good();
}

}  // namespace

NodeRelay::NodeRelay(NodeRelayOptions options)
    : options_(std::move(options)), dir_("tavrel-relay") {}

std::unique_ptr<NodeRelay> NodeRelay::start(NodeRelayOptions options) {
  // Only the two package directories are checked here, not that `node` runs; a missing `node`
  // shows up later as a failed start.
  if (!std::filesystem::exists(peers_dir() / "node_modules" / "ws") ||
      !std::filesystem::exists(peers_dir() / "node_modules" / "nostr-tools")) {
    ADD_FAILURE() << "tests/peers/node_modules is missing: run `npm ci` in tests/peers "
                     "(scripts/install-deps.sh does it)";
    return nullptr;
  }
  // `new` rather than make_unique because the constructor is private.
  std::unique_ptr<NodeRelay> relay(new NodeRelay(std::move(options)));
  // The default store lives in dir_, so it outlives every restart and is removed only with the
  // object.
  if (relay->options_.store.empty()) relay->options_.store = relay->dir_ / "events.jsonl";
  if (relay->options_.tls &&
      (!write_file(relay->dir_ / "server.pem", relay->options_.tls->server_cert_pem) ||
       !write_file(relay->dir_ / "server.key", relay->options_.tls->server_key_pem))) {
    ADD_FAILURE() << "cannot write the relay's certificate files into " << relay->dir_.path();
    return nullptr;
  }
  if (!relay->launch()) return nullptr;
  return relay;
}

bool NodeRelay::launch() {
  ChildProcess::Options child;
  child.argv = {"node", (peers_dir() / "nostr_relay.mjs").string(), "--store",
                options_.store.string(), "--port", std::to_string(options_.port)};
  if (options_.tls) {
    child.argv.insert(child.argv.end(), {"--tls-cert", (dir_ / "server.pem").string(),
                                         "--tls-key", (dir_ / "server.key").string()});
  }
  child.argv.insert(child.argv.end(), options_.flags.begin(), options_.flags.end());
  child.cwd = peers_dir();
  child.pipe_stdin = true;  // held open: the relay ends when this process does
  auto started = ChildProcess::start(std::move(child));
  if (!started) {
    ADD_FAILURE() << "nostr_relay.mjs: " << started.error();
    return false;
  }
  child_.emplace(std::move(*started));
  // The relay's first output line must be its port in decimal; read_line gives up after
  // kStartLimit.
  const auto line = child_->read_line(kStartLimit);
  unsigned port = 0;
  // from_chars takes a leading digit prefix, so "8080x" parses as 8080; "0", "70000" or a line
  // with no leading digit all fail.
  const bool parsed =
      line && std::from_chars(line->data(), line->data() + line->size(), port).ec == std::errc{} &&
      port > 0 && port <= 65535;
  if (!parsed) {
    ADD_FAILURE() << "nostr_relay.mjs did not report its port"
                  << (line ? " (it printed: " + *line + ")" : std::string(" in time"));
    // The whole group is killed before the child is dropped, so a relay that printed something
    // else is not left running.
    child_->kill_group();
    child_.reset();
    return false;
  }
  port_ = static_cast<std::uint16_t>(port);
  options_.port = port_;  // a restart comes back on the same port
  return true;
}

std::string NodeRelay::url() const {
  return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_);
}

std::string NodeRelay::http_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void NodeRelay::kill() {
  // After this, pid() reports -1 while port() still holds the last port for a restart.
  if (child_) child_->kill_group();
  child_.reset();
}

bool NodeRelay::restart() {
  kill();
  return launch();
}

}  // namespace tavrel::test
