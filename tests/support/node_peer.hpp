// Runs a Node test peer of tests/peers (an ES module script) under Node: one JSON request on its
// stdin, one JSON answer from its stdout. A missing `node` or a missing tests/peers/node_modules
// is a test failure with a clear message (CI installs both), never a silent skip.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/paths.hpp"

extern char** environ;

namespace tavrel::test {

inline std::filesystem::path peers_dir() { return source_dir() / "tests" / "peers"; }

// The answer of tests/peers/<script>, or nothing after recording a test failure that says why.
inline std::optional<nlohmann::json> run_node_peer(const std::string& script_name,
                                                   const nlohmann::json& request) {
  if (!std::filesystem::exists(peers_dir() / "node_modules" / "nostr-tools")) {
    ADD_FAILURE() << "tests/peers/node_modules is missing: run `npm ci` in tests/peers "
                     "(scripts/install-deps.sh does it)";
    return std::nullopt;
  }
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const std::string script = (peers_dir() / script_name).string();
  const std::string cwd = peers_dir().string();
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    ADD_FAILURE() << "could not start `node` from PATH: " << std::strerror(rc);
    return std::nullopt;
  }

  // Write the request and read the answer together, so neither side blocks on a full pipe.
  const std::string input = request.dump();
  std::size_t written = 0;
  std::string output;
  int write_fd = in_pipe[1];
  if (input.empty()) {
    close(write_fd);
    write_fd = -1;
  }
  for (;;) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {write_fd, POLLOUT, 0}};
    if (poll(fds, write_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (write_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(write_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) {
        close(write_fd);
        write_fd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = read(out_pipe[0], buf, sizeof(buf));
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (write_fd >= 0) close(write_fd);
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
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
