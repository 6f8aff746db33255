// Child processes: starting a program with pipes for its standard input and output, waiting for
// its exit without blocking a thread, and ending it with everything it started.
//
// `spawn(ex, command)` starts the program (found through PATH when the name has no slash) with
// its standard input and output connected to pipes and its standard error inherited, so its
// diagnostics go where the harness's own go. Every other descriptor of the harness is closed in
// the child. With `own_process_group`, the child leads a new process group (group id = its pid),
// so that `kill` reaches every process it started, grandchildren included; this is the normal
// way to run an agent adapter, since adapters start helpers of their own.
//
// The child's exit is watched through a process file descriptor (pidfd), so `wait` suspends the
// task instead of a thread, and a `Child` is a pollable source (poll.hpp) for `Select`. The
// child is reaped by the `Child` that started it: by `wait`, `try_wait`, or, when the `Child` is
// destroyed before its process has ended, by a background reaper that waits for the exit, so no
// zombie is left behind. With `kill_on_drop`, destroying the `Child` kills the process (the
// group when it leads one, even after the child itself has exited) first.
//
// The pipes are separate owned ends: one `PipeWriter` for the child's input (one writer, used by
// one task at a time) and one `PipeReader` for its output (read it from one reader task: see
// `spawn_line_reader` in lines.hpp). Both are non-blocking; a write that the child does not
// drain waits without holding a thread, so a time limit around it (`with_timeout`) ends it.
// Writing to a pipe whose reader has gone fails with EPIPE: the first `spawn` sets SIGPIPE to be
// ignored in the harness (children start with the default disposition). Children also start
// with an empty signal mask, whatever signals the harness holds blocked (signal.hpp).
//
// A `Child` is owned by one task at a time and may move between tasks; it is not thread-safe.
#pragma once

#include <sys/types.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "runtime/poll.hpp"
#include "runtime/runtime.hpp"

namespace tavrel::runtime {

// What `spawn` starts. The environment is the harness's own unless changed: `env_clear` starts
// from nothing, `env_remove` drops a name (exact spelling), `env` sets one (a later call for the
// same name wins); the changes apply in the order made.
class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  Command& env_clear();
  Command& env_remove(std::string name);
  Command& env(std::string name, base::SecretString value);
  Command& own_process_group(bool on);
  Command& kill_on_drop(bool on);

 private:
  friend expected<class Child, std::error_code> spawn(Executor ex, Command command);

  struct EnvChange {
    std::string name;
    std::optional<base::SecretString> value;  // none: remove
  };

  std::string program_;
  std::vector<std::string> args_;
  bool env_clear_ = false;
  std::vector<EnvChange> env_changes_;
  bool own_process_group_ = false;
  bool kill_on_drop_ = false;
};

// How a child ended: the raw status of waitpid.
struct ExitStatus {
  int raw = 0;

  std::optional<int> code() const;    // the exit code, when it exited
  std::optional<int> signal() const;  // the signal that ended it
  bool success() const { return code() == 0; }
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string to_string() const;
};

// Why `kill_and_wait` did not see the exit.
struct KillWaitFailure {
  enum class Kind { kTimedOut, kWaitFailed };
  Kind kind = Kind::kTimedOut;
  std::error_code error;  // for kWaitFailed
};

class PipeWriter {
 public:
  explicit PipeWriter(std::unique_ptr<boost::asio::posix::stream_descriptor> stream)
      : stream_(std::move(stream)) {}

  // Writes all bytes; fails with the error of the pipe (EPIPE once the reader has gone). The
  // bytes must stay alive until the write ends. Cancelling the wait (a time limit around it, an
  // abort) ends it with operation_aborted thrown, possibly after part of the bytes went out.
  awaitable<expected<void, std::error_code>> write_all(std::span<const char> bytes);
  // Writes what the pipe takes now, without waiting: the number of bytes written (maybe 0), or
  // the pipe's error. Lets a caller skip the machinery of a bounded wait when none is needed.
  expected<std::size_t, std::error_code> write_now(std::span<const char> bytes);
  // Closes the pipe: the child reads the end of its input.
  void close();

 private:
  std::unique_ptr<boost::asio::posix::stream_descriptor> stream_;
};

class PipeReader {
 public:
  explicit PipeReader(std::unique_ptr<boost::asio::posix::stream_descriptor> stream)
      : stream_(std::move(stream)) {}

  // Reads what is there: at least one byte, or 0 bytes at the end of the output. Bytes already
  // in the pipe are taken at once, without a wait. Cancelling the wait throws operation_aborted.
  awaitable<expected<std::size_t, std::error_code>> read_some(std::span<char> buffer);

 private:
  std::unique_ptr<boost::asio::posix::stream_descriptor> stream_;
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The process id until the child has been reaped.
  std::optional<pid_t> id() const;
  bool leads_process_group() const { return own_process_group_; }

  // The pipe ends; each can be taken once.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();

  // SIGKILL to the child's process group when it leads one (to the child alone when that
  // fails), otherwise to the child. The group outlives its leader: it is killed even after the
  // child has exited and been reaped, so helpers the child left behind (perhaps holding its
  // pipes) end too. For a child without a group of its own, nothing once it has been reaped.
  void kill();
  // Sends a signal to the child alone, or to its process group (also after the child's exit).
  std::error_code signal(int signal);
  std::error_code signal_group(int signal);

  // Reaps the child if it has exited; never waits.
  expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Waits for the exit (reaping the child). Pollable form below.
  awaitable<expected<ExitStatus, std::error_code>> wait();
  std::optional<expected<ExitStatus, std::error_code>> poll(PollContext& cx);
  // `kill`, then waits at most `limit` for the exit. A child that has not ended by then (one
  // held by a debugger, or stuck in the kernel) is left to the background reaper.
  awaitable<expected<ExitStatus, KillWaitFailure>> kill_and_wait(Clock::duration limit);

 private:
  friend expected<Child, std::error_code> spawn(Executor ex, Command command);
  struct ExitWatch;

  Child(Executor ex, pid_t pid, bool own_process_group, bool kill_on_drop);
  void release();

  Executor executor_;
  pid_t pid_ = 0;  // 0: reaped, or moved from
  pid_t group_ = 0;  // the process group the child leads; 0 when none, or moved from
  std::optional<ExitStatus> status_;
  bool own_process_group_ = false;
  bool kill_on_drop_ = false;
  std::unique_ptr<boost::asio::posix::stream_descriptor> pidfd_;  // null when unavailable
  std::shared_ptr<ExitWatch> watch_;
  Clock::duration recheck_delay_{};
  std::optional<PipeWriter> stdin_;
  std::optional<PipeReader> stdout_;
};

// Starts the command. Fails with the system's error when the program cannot be started (ENOENT
// for a program that does not exist, EACCES, ...) or a pipe cannot be made.
expected<Child, std::error_code> spawn(Executor ex, Command command);

}  // namespace tavrel::runtime
