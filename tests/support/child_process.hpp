// A child process for tests (Node peers, helper programs): started in a process group of its own
// so that killing the group ends it with every process it started, with optional pipes to its
// standard input and output. Its standard error is the test's own.
//
// Blocking calls with bounded waits; used from the test's thread, never from a runtime task.
// Destroying a child that still runs kills its group and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace tavrel::test {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH
    std::filesystem::path cwd;      // empty: the test's own
    bool pipe_stdin = false;        // otherwise /dev/null
    bool pipe_stdout = true;        // otherwise the test's own
  };

  // Starts the child, or says why it could not.
  static expected<ChildProcess, std::string> start(Options options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Writes `input` to the child's standard input and closes it, while reading its standard
  // output to the end; returns what it wrote. Needs both pipes.
  std::string communicate(std::string_view input);

  // The next line of standard output (without its newline), or nothing at the end of the output
  // or when `limit` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);

  // Sends SIGKILL to the child's whole process group and reaps the child; returns its wait
  // status (or the one already collected).
  int kill_group();
  // Waits for the child to end on its own; returns its wait status.
  int wait();
  bool running() const { return pid_ > 0 && !status_; }

 private:
  ChildProcess() = default;
  void close_fds();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;  // output read past the last line handed out
  std::optional<int> status_;
};

}  // namespace tavrel::test
