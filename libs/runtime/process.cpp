/*
 * Starts programs with posix_spawnp, connecting the child's standard input and output to two
 * pipes, and wraps the pid in a `Child` that reaps it with non-blocking waitpid. Exit is noticed
 * through a pidfd when the kernel provides one, and otherwise through timed rechecks whose pause
 * doubles up to a cap. `Child::poll` calls `try_wait`, then registers the waiter in a shared
 * `ExitWatch` and arms at most one pidfd wait; that wait's handler wakes every registered waiter.
 * When a `Child` is released it may kill first, then tries to reap, and hands a child still
 * running, together with its pidfd, to a `BackgroundReaper` that keeps itself alive. Pipe reads
 * and writes first try a non-blocking call and start an asynchronous operation only for what is
 * left.
 */
#include "runtime/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "runtime/system_error.hpp"
#include "runtime/time.hpp"

// Read to copy the harness's environment, and passed unchanged to posix_spawnp when a command
// makes no environment changes.
extern char** environ;  // NOLINT: the process environment

namespace tavrel::runtime {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

namespace {

// How soon an exited child that cannot be reaped yet (one held by a tracer) is looked at again,
// first and at most.
constexpr auto kFirstRecheckDelay = std::chrono::milliseconds(10);
// The pause doubles after each recheck and stops at the cap: 10, 20, 40, 80, 160, 320, 640 ms,
// then 1000 ms rather than 1280.
constexpr auto kMaxRecheckDelay = std::chrono::seconds(1);

// The io_context's own executor: pipe and pidfd objects are not tied to one task's strand, since
// a child moves between tasks.
Executor io_executor(const Executor& ex) {
  // The executor's context is taken to be an io_context. Its plain executor is returned in place
  // of `ex`, so completions of the pipes and the pidfd are not bound to the spawning task's
  // strand.
  auto& context = asio::query(ex, asio::execution::context);
  return static_cast<asio::io_context&>(context).get_executor();
}

// Runs once per process and changes SIGPIPE only while it still has the default disposition, so a
// handler or ignore set elsewhere is kept. `spawn` gives children back the default through
// POSIX_SPAWN_SETSIGDEF.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

// waitpid without waiting: the status once the child has exited, nothing before.
expected<std::optional<ExitStatus>, std::error_code> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    // r == pid: exited, status filled in; r == 0: still running; -1 with EINTR: try again. Any
    // other failure (ECHILD once someone else has reaped it, for example) is returned as the
    // error.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return std::optional<ExitStatus>(ExitStatus{status});
    if (r == 0) return std::optional<ExitStatus>{};
    if (errno != EINTR) return unexpected(last_error());
  }
}

// Reaps a child whose owner has gone: waits for its pidfd (or polls when there is none), and
// looks again later when an exited child cannot be reaped yet. Holds itself alive through the
// pending operation; when the io_context stops first, the child is left to the system.
class BackgroundReaper : public std::enable_shared_from_this<BackgroundReaper> {
 public:
  BackgroundReaper(Executor ex, pid_t pid, std::unique_ptr<Descriptor> pidfd)
      : pid_(pid), pidfd_(std::move(pidfd)), timer_(ex) {}

  void start() { check(); }

 private:
  void check() {
    auto reaped = reap(pid_);
    // Goes on only while the child is alive and waitpid works. An error or a status ends the
    // reaper, and it drops its last reference with the pending operation.
    if (!reaped || *reaped) return;  // reaped, or nothing left to reap
    // Once the pidfd has reported readable, a new wait on it would complete at once, so a child
    // that exited but still cannot be reaped is looked at again on the timer.
    if (pidfd_ && !readable_) {
      pidfd_->async_wait(Descriptor::wait_read,
                         [self = shared_from_this()](const boost::system::error_code& ec) {
                           // On an error no new operation is started, so this handler's reference
                           // is the last and the reaper is destroyed.
                           if (ec) return;
                           self->readable_ = true;
                           self->check();
                         });
      return;
    }
    // The current pause is used first and then doubled for the next round, so the first recheck
    // comes after kFirstRecheckDelay.
    timer_.expires_after(delay_);
    delay_ = std::min<Clock::duration>(delay_ * 2, kMaxRecheckDelay);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->check();
    });
  }

  pid_t pid_;
  std::unique_ptr<Descriptor> pidfd_;
  asio::steady_timer timer_;
  bool readable_ = false;
  Clock::duration delay_ = kFirstRecheckDelay;
};

// The environment block of a command: the harness's environment (or none) with the changes
// applied, as "NAME=value" texts in wiping storage.
std::vector<base::SecretString> build_environment(
    bool clear, const std::vector<std::pair<std::string, const base::SecretString*>>& changes) {
  std::vector<std::pair<std::string, base::SecretString>> vars;
  if (!clear) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      const auto eq = text.find('=');
      // An entry without '=' has no name to match against and is left out of the child's
      // environment.
      if (eq == std::string_view::npos) continue;
      vars.emplace_back(std::string(text.substr(0, eq)), base::SecretString(text.substr(eq + 1)));
    }
  }
  // Changes apply in order: a null value removes, an existing name is overwritten where it stands,
  // and a new name is appended. Example: with A=1 in the environment, [remove A, set A=2] removes
  // A and then appends A=2 at the end.
  for (const auto& [name, value] : changes) {
    // Only the first entry with this exact name is found, so only that entry is changed or erased.
    auto it = std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return v.first == name; });
    if (value == nullptr) {
      if (it != vars.end()) vars.erase(it);
    } else if (it != vars.end()) {
      it->second = value->clone();
    } else {
      vars.emplace_back(name, value->clone());
    }
  }
  std::vector<base::SecretString> block;
  block.reserve(vars.size());
  for (const auto& [name, value] : vars) {
    base::SecretString entry(name);
    entry.append("=");
    entry.append(value.expose());
    block.push_back(std::move(entry));
  }
  return block;
}

// Initialises the file actions on construction and destroys them when `spawn` returns, on every
// path.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Owns one descriptor, so each early return in `spawn` closes the pipe ends made so far. `close`
// can be called twice, and `release` hands ownership to the caller without closing.
struct Fd {
  int fd = -1;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

// ---- Command ----

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::env_clear() {
  // Earlier changes are dropped because `build_environment` applies every change after clearing,
  // and a change made before the clear would otherwise come back.
  env_clear_ = true;
  env_changes_.clear();
  return *this;
}

Command& Command::env_remove(std::string name) {
  env_changes_.push_back(EnvChange{std::move(name), std::nullopt});
  return *this;
}

Command& Command::env(std::string name, base::SecretString value) {
  env_changes_.push_back(EnvChange{std::move(name), std::move(value)});
  return *this;
}

Command& Command::own_process_group(bool on) {
  own_process_group_ = on;
  return *this;
}

Command& Command::kill_on_drop(bool on) {
  kill_on_drop_ = on;
  return *this;
}

// ---- ExitStatus ----

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

std::string ExitStatus::to_string() const {
  if (auto c = code()) return "exit status: " + std::to_string(*c);
  if (auto s = signal()) {
    // sigabbrev_np gives the name without its "SIG" prefix, or null for an unknown number; in that
    // case only the number is printed.
    const char* abbrev = ::sigabbrev_np(*s);
    return "signal: " + std::to_string(*s) + (abbrev ? std::string(" (SIG") + abbrev + ")" : "");
  }
  // Neither an exit nor a terminating signal (a stop status, for example): the raw waitpid value
  // is printed.
  return "wait status: " + std::to_string(raw);
}

// ---- pipes ----

expected<std::size_t, std::error_code> PipeWriter::write_now(std::span<const char> bytes) {
  if (!stream_) return unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  boost::system::error_code ec;
  stream_->non_blocking(true, ec);
  // When non-blocking mode cannot be set, nothing is written and 0 is reported, so `write_all`
  // sends every byte through the asynchronous write.
  if (ec) return std::size_t{0};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t n =
        stream_->write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
    // The pipe is full: the loop returns the partial count, and the caller waits for the rest.
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) return unexpected(system_error_code(ec));
    done += n;
  }
  return done;
}

awaitable<expected<void, std::error_code>> PipeWriter::write_all(std::span<const char> bytes) {
  if (!stream_) co_return unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  auto now = write_now(bytes);
  if (!now) co_return unexpected(now.error());
  // All the bytes went out without waiting, so no asynchronous operation is started and no
  // completion moves the task to another thread.
  if (*now == bytes.size()) co_return expected<void, std::error_code>{};
  bytes = bytes.subspan(*now);
  auto [ec, written] = co_await asio::async_write(
      *stream_, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  (void)written;
  // Cancellation is thrown, unlike other pipe errors, so a time limit or an abort unwinds the
  // caller. Part of the bytes may already have been written.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec, "write");
  if (ec) co_return unexpected(system_error_code(ec));
  co_return expected<void, std::error_code>{};
}

void PipeWriter::close() { stream_.reset(); }

awaitable<expected<std::size_t, std::error_code>> PipeReader::read_some(std::span<char> buffer) {
  if (!stream_) co_return unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  {
    // What is there already is taken here, without a wait (and without the thread hop of an
    // asynchronous completion).
    boost::system::error_code ec;
    stream_->non_blocking(true, ec);
    if (!ec) {
      const std::size_t n = stream_->read_some(asio::buffer(buffer.data(), buffer.size()), ec);
      if (!ec) co_return n;
      // End of output is reported as 0 bytes, here and after the asynchronous read. Would-block
      // and try-again fall through to the wait below.
      if (ec == asio::error::eof) co_return std::size_t{0};
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return unexpected(system_error_code(ec));
      }
    }
  }
  auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                   asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec, "read");
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return unexpected(system_error_code(ec));
  co_return n;
}

// ---- Child ----

// Wake-ups from the pidfd to whoever polls the child's exit. The pidfd's completion runs on any
// thread of the runtime; the child's owner arms it.
struct Child::ExitWatch {
  // Held through a shared_ptr, so the pidfd handler can still use it after the `Child` is moved or
  // destroyed.
  std::mutex mutex;
  WaitList waiters;
  bool armed = false;     // a wait on the pidfd is pending
  bool readable = false;  // the pidfd reported the exit
};

Child::Child(Executor ex, pid_t pid, bool own_process_group, bool kill_on_drop)
    : executor_(std::move(ex)),
      pid_(pid),
      group_(own_process_group ? pid : 0),
      own_process_group_(own_process_group),
      kill_on_drop_(kill_on_drop),
      watch_(std::make_shared<ExitWatch>()),
      recheck_delay_(kFirstRecheckDelay) {}

Child::Child(Child&& other) noexcept
    : executor_(std::move(other.executor_)),
      pid_(std::exchange(other.pid_, 0)),
      group_(std::exchange(other.group_, 0)),
      status_(other.status_),
      own_process_group_(other.own_process_group_),
      kill_on_drop_(other.kill_on_drop_),
      pidfd_(std::move(other.pidfd_)),
      watch_(std::move(other.watch_)),
      recheck_delay_(other.recheck_delay_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process this object held is killed or reaped before another one's state is taken over.
    release();
    executor_ = std::move(other.executor_);
    pid_ = std::exchange(other.pid_, 0);
    group_ = std::exchange(other.group_, 0);
    status_ = other.status_;
    own_process_group_ = other.own_process_group_;
    kill_on_drop_ = other.kill_on_drop_;
    pidfd_ = std::move(other.pidfd_);
    watch_ = std::move(other.watch_);
    recheck_delay_ = other.recheck_delay_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  // The pipes are closed before killing and reaping, so the child sees the end of its input.
  stdin_.reset();
  stdout_.reset();
  if (kill_on_drop_) kill();
  // The group is cleared only after `kill`, which needs it, so the released object signals nothing
  // afterwards.
  group_ = 0;
  if (pid_ == 0) return;
  auto reaped = try_wait();
  // `try_wait` zeroes pid_ when it reaps, and an error such as ECHILD means there is nothing left
  // to reap. Both cases end here.
  if (!reaped || *reaped || pid_ == 0) {
    pid_ = 0;
    return;
  }
  std::make_shared<BackgroundReaper>(executor_, std::exchange(pid_, 0), std::move(pidfd_))
      ->start();
}

std::optional<pid_t> Child::id() const {
  if (pid_ == 0) return std::nullopt;
  return pid_;
}

std::optional<PipeWriter> Child::take_stdin() { return std::exchange(stdin_, std::nullopt); }

std::optional<PipeReader> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }

void Child::kill() {
  // When the group cannot be signalled (it is already gone, for example), only the child itself is
  // tried, and only while it is unreaped.
  if (group_ != 0 && ::killpg(group_, SIGKILL) == 0) return;
  if (pid_ == 0) return;
  (void)::kill(pid_, SIGKILL);
}

std::error_code Child::signal(int signal) {
  if (pid_ == 0) return std::make_error_code(std::errc::no_such_process);
  return ::kill(pid_, signal) == 0 ? std::error_code{} : last_error();
}

std::error_code Child::signal_group(int signal) {
  // Without a group of its own, the child's pid is used as the group id, and killpg's error is
  // returned when no such group exists.
  const pid_t group = group_ != 0 ? group_ : pid_;
  if (group == 0) return std::make_error_code(std::errc::no_such_process);
  return ::killpg(group, signal) == 0 ? std::error_code{} : last_error();
}

expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  // A reaped child keeps answering with its stored status, which is checked before pid_ because
  // reaping sets pid_ to 0.
  if (status_) return status_;
  if (pid_ == 0) return unexpected(std::make_error_code(std::errc::no_child_process));
  auto reaped = reap(pid_);
  if (reaped && *reaped) {
    status_ = **reaped;
    pid_ = 0;
    // The pidfd is no longer needed once the process is reaped.
    pidfd_.reset();
  }
  return reaped;
}

std::optional<expected<ExitStatus, std::error_code>> Child::poll(PollContext& cx) {
  using Result = expected<ExitStatus, std::error_code>;
  auto reaped = try_wait();
  if (!reaped) return Result(unexpected(reaped.error()));
  if (*reaped) return Result(**reaped);
  // The waiter is registered under the lock before the pidfd state is read. An exit after
  // `try_wait` is then either reported by the pending wait, which wakes this waiter, or marked
  // readable, which sends this poll to the timed recheck.
  std::lock_guard lock(watch_->mutex);
  watch_->waiters.add(cx);
  if (pidfd_ && !watch_->readable) {
    // One pending pidfd wait serves every poller: its handler wakes them all.
    if (!watch_->armed) {
      watch_->armed = true;
      pidfd_->async_wait(Descriptor::wait_read,
                         [watch = watch_](const boost::system::error_code& ec) {
                           Wakeups wake;
                           std::lock_guard lock(watch->mutex);
                           watch->armed = false;
                           // A failed wait leaves `readable` false, so the next poll arms the
                           // pidfd again. A success stays recorded, and later polls use timed
                           // rechecks.
                           if (!ec) watch->readable = true;
                           watch->waiters.take_into(wake);
                         });
    }
  } else {
    // No pidfd, or the child has exited but cannot be reaped yet (a tracer holds it): the
    // pidfd stays readable, so look again after a growing pause instead.
    cx.wake_at(Clock::now() + recheck_delay_);
    // The pause grows with each poll that ends here and is never reset, up to kMaxRecheckDelay.
    recheck_delay_ = std::min<Clock::duration>(recheck_delay_ * 2, kMaxRecheckDelay);
  }
  return std::nullopt;
}

awaitable<expected<ExitStatus, std::error_code>> Child::wait() { return next(*this); }

awaitable<expected<ExitStatus, KillWaitFailure>> Child::kill_and_wait(Clock::duration limit) {
  kill();
  // An empty result means the time limit passed; otherwise it holds the wait's own result.
  auto waited = co_await with_timeout(limit, wait());
  if (!waited) co_return unexpected(KillWaitFailure{KillWaitFailure::Kind::kTimedOut, {}});
  if (!*waited) {
    co_return unexpected(KillWaitFailure{KillWaitFailure::Kind::kWaitFailed, waited->error()});
  }
  co_return **waited;
}

// ---- spawn ----

expected<Child, std::error_code> spawn(Executor ex, Command command) {
  ignore_sigpipe_once();
  int in_fds[2];
  int out_fds[2];
  // O_CLOEXEC keeps the harness's pipe ends out of the children it spawns. dup2 in the child makes
  // descriptors 0 and 1 without that flag, so they survive exec. When the second pipe fails, the
  // first pair is closed by its Fd owners.
  if (::pipe2(in_fds, O_CLOEXEC) != 0) return unexpected(last_error());
  Fd in_read{in_fds[0]}, in_write{in_fds[1]};
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return unexpected(last_error());
  Fd out_read{out_fds[0]}, out_write{out_fds[1]};

  FileActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), in_read.fd, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), out_write.fd, STDOUT_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  SpawnAttributes attributes;
  // SETSIGDEF brings SIGPIPE back to the default in the child, since an ignored disposition would
  // survive exec. SETSIGMASK gives the child an empty signal mask.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.own_process_group_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(attributes.get(), 0);
  }
  ::posix_spawnattr_setflags(attributes.get(), flags);
  sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);

  std::vector<char*> argv;
  // The pointers point into `command`, which is a by-value parameter and stays alive until
  // posix_spawnp has returned.
  argv.push_back(command.program_.data());
  for (auto& a : command.args_) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<base::SecretString> env_block;
  std::vector<char*> envp;
  char** env = environ;
  // When nothing changes, the harness's environ is passed as it is. Otherwise envp points into
  // env_block, which must outlive the posix_spawnp call.
  if (command.env_clear_ || !command.env_changes_.empty()) {
    std::vector<std::pair<std::string, const base::SecretString*>> changes;
    for (const auto& change : command.env_changes_) {
      changes.emplace_back(change.name, change.value ? &*change.value : nullptr);
    }
    env_block = build_environment(command.env_clear_, changes);
    for (auto& entry : env_block) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, command.program_.c_str(), actions.get(), attributes.get(),
                                argv.data(), env);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) return unexpected(std::error_code(rc, std::system_category()));
  // The parent drops the child's ends, so reading stdout ends once the child and every holder of
  // its output close it.
  in_read.close();
  out_write.close();

  auto io = io_executor(ex);
  Child child(io, pid, command.own_process_group_, command.kill_on_drop_);
  // When pidfd_open fails, pidfd_ stays null, and exit is noticed by timed rechecks in `poll` and
  // in the background reaper.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) child.pidfd_ = std::make_unique<Descriptor>(io, pidfd);
  child.stdin_.emplace(std::make_unique<Descriptor>(io, in_write.release()));
  child.stdout_.emplace(std::make_unique<Descriptor>(io, out_read.release()));
  return child;
}

}  // namespace tavrel::runtime
