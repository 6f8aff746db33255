/*
 * Starts a test child in a process group of its own, optionally piping its stdin and stdout, and
 * then writes to, reads from, waits for and kills it. communicate and read_line share pending_,
 * which holds bytes already read but not yet returned as lines, so anything read_line left behind
 * comes first in communicate's output. wait and kill_group cache the status in status_ and close
 * both pipes. The destructor and move assignment kill a group that running() reports still running
 * before letting it go.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace tavrel::test {

expected<ChildProcess, std::string> ChildProcess::start(Options options) {
  if (options.argv.empty()) return unexpected(std::string("no program given"));
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  // If the stdin pipe fails, out_pipe is still -1, so close_all closes only the ends that were
  // made.
  if ((options.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (options.pipe_stdout && pipe2(out_pipe, O_CLOEXEC) != 0)) {
    close_all();
    return unexpected(std::string("pipe2: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    // Without a pipe, the child reads end of input at once instead of sharing the test's stdin.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const std::string cwd = options.cwd.string();
  // An empty cwd leaves the child in the current directory.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group id of 0 makes the child lead its own group, so kill_group's kill(-pid) reaches
  // it and anything it forks, but not the test program.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, led by the child

  // The pointers point into options.argv, which this call owns until posix_spawnp returns.
  std::vector<char*> argv;
  for (auto& arg : options.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) {
    close_all();
    return unexpected("could not start `" + options.argv[0] + "`: " + std::strerror(rc));
  }
  ChildProcess child;
  child.pid_ = pid;
  // The parent closes the child's ends: the stdout reader then sees end of file once the child and
  // its descendants close their copies.
  if (options.pipe_stdin) {
    ::close(in_pipe[0]);
    child.stdin_fd_ = in_pipe[1];
  }
  if (options.pipe_stdout) {
    ::close(out_pipe[1]);
    child.stdout_fd_ = out_pipe[0];
  }
  return child;
}

// The moved-from object is left with pid -1 and fds -1, so its destructor neither kills nor closes
// anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      pending_(std::move(other.pending_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (running()) kill_group();
    close_fds();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    pending_ = std::move(other.pending_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (running()) kill_group();
  close_fds();
}

void ChildProcess::close_fds() {
  if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
  if (stdout_fd_ >= 0) ::close(std::exchange(stdout_fd_, -1));
}

std::string ChildProcess::communicate(std::string_view input) {
  // Ownership of stdin moves to write_fd, so it is closed exactly once here and is gone after the
  // call.
  std::string output = std::exchange(pending_, {});
  std::size_t written = 0;
  int write_fd = stdin_fd_;
  stdin_fd_ = -1;
  // Empty input closes stdin at once, so the child sees end of input.
  if (write_fd >= 0 && input.empty()) {
    ::close(write_fd);
    write_fd = -1;
  }
  while (stdout_fd_ >= 0) {
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {write_fd, POLLOUT, 0}};
    // With write_fd at -1, only stdout is polled. There is no timeout: the loop ends only when
    // stdout ends or fails.
    if (::poll(fds, write_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // POLLERR and POLLHUP also lead to a write, so a closed reader makes the write fail and stdin
    // is closed instead of being polled again.
    if (write_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(write_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) {
        ::close(write_fd);
        write_fd = -1;
      }
    }
    // POLLHUP is included so that end of file is read as 0 bytes, which ends the loop.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (write_fd >= 0) ::close(write_fd);
  return output;
}

// The deadline is fixed on entry and each poll gets only what is left of it. For example, with a
// 100ms limit and an interruption after 30ms, the next poll waits about 70ms.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (stdout_fd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast truncates, so less than 1ms left counts as none.
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    // On end of output the fd is closed, so later calls return nullopt at once. A partial line
    // without a line feed stays in pending_.
    if (n <= 0) {
      ::close(std::exchange(stdout_fd_, -1));
      return std::nullopt;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// SIGKILL goes to the whole group, then wait reaps the leader. A cached status is returned without
// signalling again.
int ChildProcess::kill_group() {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  ::kill(-pid_, SIGKILL);
  return wait();
}

int ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  int status = 0;
  // waitpid is retried when interrupted; the raw status is cached, so every later call returns it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  close_fds();
  return status;
}

}  // namespace tavrel::test
