// The run journal: per run, a snapshot file "{run}.json" that always holds the run's latest state
// and an events file "{run}.events.jsonl" with one run event per line, in the journal directory
// (created on first need with mode 0700; files are created with mode 0600). Readers outside the
// harness use them; the harness never reads them back.
//
// All file work happens on one operating-system thread per run ("run-journal"), fed by the run's
// emitter through an unbounded channel, so nothing here runs on the asynchronous runtime and the
// emitter never waits for the disk. Each wake-up takes every operation already waiting: event
// lines are appended in order, of the snapshots only the newest is written (to "{run}.json.tmp",
// then renamed over the snapshot, so a reader sees the previous or the new document, never half
// of one). No failure reaches the run: every file error is a debug line (target `run_progress`)
// and the batch's texts are dropped; the next batch tries again.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runtime/channel.hpp"

namespace tavrel::run_emitter {

struct DiskOp {
  enum class Kind { WriteSnapshot, AppendEvent };
  Kind kind = Kind::AppendEvent;
  std::string text;
};

using DiskSender = runtime::UnboundedSender<DiskOp>;
using DiskReceiver = runtime::Receiver<DiskOp>;

// The file-system calls the journal makes that tests replace to show failures.
struct JournalFs {
  // Moves `from` onto `to`; 0 on success, else an errno value. Empty: rename(2).
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

// The journal thread's body: handles operations until the channel is closed and empty.
void run_disk(std::filesystem::path dir, std::string run_id, DiskReceiver ops, JournalFs fs = {});

// Opens the run's channel and starts its thread (detached); none when the thread cannot be
// started ("run journal thread: {}").
std::optional<DiskSender> start_journal(std::filesystem::path dir, std::string run_id,
                                        JournalFs fs = {});

}  // namespace tavrel::run_emitter
