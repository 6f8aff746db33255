/*
 * Keeps a run's journal on its own detached thread. start_journal opens an unbounded channel and
 * starts run_disk, which blocks for one operation, drains whatever else is already queued and
 * hands the batch to a Journal. The Journal creates its directory once, keeps the events file open
 * across batches for appending, and writes the snapshot through a temporary file and a rename.
 * Each error is logged under run_progress and that batch's texts are dropped; a failed directory
 * or events file is tried again with the next batch.
 */
#include "run_emitter/run_journal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace tavrel::run_emitter {
namespace {

constexpr std::string_view kJournalLogTarget = "run_progress";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

void journal_debug(std::string_view message) {
  log::emit(log::Level::kDebug, kJournalLogTarget, message);
}

// Creates the directory and its missing parents, each with mode 0700; 0 or an errno value.
int make_directories(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    // EEXIST is accepted for every part, including the root of an absolute path and a plain file
    // that happens to have the part's name.
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return errno;
  }
  // The closing stat turns the case where dir exists as a non-directory, which mkdir reported only
  // as EEXIST, into ENOTDIR.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Writes all of `text`, retrying interrupted and partial writes; 0 or an errno value.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again; a short write leaves
      // the rest for the next round.
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

class Journal {
 public:
  Journal(const std::filesystem::path& dir, const std::string& run_id, JournalFs fs)
      : dir_(dir),
        snapshot_(dir / (run_id + ".json")),
        temporary_(dir / (run_id + ".json.tmp")),
        events_(dir / (run_id + ".events.jsonl")),
        fs_(std::move(fs)) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal() { close_events(); }

  void handle(std::vector<std::string> lines, std::optional<std::string> snapshot) {
    // dir_ready_ is set only after success, so a failed creation is tried again with the next
    // batch, and this batch's texts are dropped.
    if (!dir_ready_) {
      if (const int error = make_directories(dir_); error != 0) {
        journal_debug("run journal directory: " + errno_text(error));
        return;
      }
      dir_ready_ = true;
    }
    // Within a batch the event lines go out before the snapshot.
    if (!lines.empty()) append(lines);
    if (snapshot) replace_snapshot(*snapshot);
  }

 private:
  void append(const std::vector<std::string>& lines) {
    // The events file is opened lazily and kept open between batches; after a write error it is
    // closed, so the next batch reopens it.
    if (events_fd_ < 0) {
      events_fd_ = ::open(events_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (events_fd_ < 0) {
        journal_debug("run events file not open");
        return;
      }
    }
    for (const auto& line : lines) {
      std::string text = line + "\n";
      if (const int error = write_all(events_fd_, text); error != 0) {
        journal_debug("run events file: " + errno_text(error));
        // Lines after the failing one in this batch are dropped; lines already written stay in the
        // file.
        close_events();
        return;
      }
    }
  }

  void replace_snapshot(const std::string& text) {
    const int fd =
        ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int error = fd < 0 ? errno : write_all(fd, text);
    // A close error counts only when the write succeeded, so the first error is the one logged,
    // and the rename is tried only when nothing failed.
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) {
      // A test's rename replaces rename(2) when set; when the rename fails, the previous snapshot
      // stays where it was.
      error = fs_.rename ? fs_.rename(temporary_, snapshot_)
                         : (std::rename(temporary_.c_str(), snapshot_.c_str()) == 0 ? 0 : errno);
    }
    if (error != 0) journal_debug("run journal: " + errno_text(error));
  }

  void close_events() {
    if (events_fd_ >= 0) ::close(events_fd_);
    events_fd_ = -1;
  }

  std::filesystem::path dir_, snapshot_, temporary_, events_;
  JournalFs fs_;
  bool dir_ready_ = false;
  int events_fd_ = -1;
};

}  // namespace

void run_disk(std::filesystem::path dir, std::string run_id, DiskReceiver ops, JournalFs fs) {
  Journal journal(dir, run_id, std::move(fs));
  // blocking_recv yields none once the channel is closed and empty, which ends the thread.
  while (auto first = ops.blocking_recv()) {
    std::vector<std::string> lines;
    std::optional<std::string> snapshot;
    // A later snapshot overwrites an earlier one: queued [append a, snapshot s1, append b,
    // snapshot s2] becomes lines [a, b] and snapshot s2.
    auto take = [&](DiskOp op) {
      if (op.kind == DiskOp::Kind::AppendEvent) {
        lines.push_back(std::move(op.text));
      } else {
        snapshot = std::move(op.text);
      }
    };
    take(std::move(*first));
    while (auto more = ops.try_recv()) take(std::move(*more));
    journal.handle(std::move(lines), std::move(snapshot));
  }
}

std::optional<DiskSender> start_journal(std::filesystem::path dir, std::string run_id,
                                        JournalFs fs) {
  // When the thread cannot be started, none is returned and the sender is dropped, so the run goes
  // without a journal.
  auto [tx, rx] = runtime::unbounded_channel<DiskOp>();
  try {
    std::thread thread([dir = std::move(dir), run_id = std::move(run_id), rx = std::move(rx),
                        fs = std::move(fs)]() mutable {
      run_disk(std::move(dir), std::move(run_id), std::move(rx), std::move(fs));
    });
    ::pthread_setname_np(thread.native_handle(), "run-journal");
    // Detached, so nothing joins it; the thread ends by itself once the channel closes.
    thread.detach();
  } catch (const std::system_error& e) {
    journal_debug(std::string("run journal thread: ") + e.what());
    return std::nullopt;
  }
  return std::move(tx);
}

}  // namespace tavrel::run_emitter
