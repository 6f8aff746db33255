// One reader task per stream: the way to read a socket, a websocket or a pipe from a task that
// must also wait on other sources.
//
// Asio reads cannot take part in a `Select`, and cancelling one is destructive: a cancelled Beast
// websocket read closes the stream for good, and a read cut off by a time limit may lose the
// bytes it had. So a stream is never read by the task that owns the connection. Instead
// `spawn_reader` starts a task that owns the reading side, reads one item at a time
// (`read_one`), and sends each item into a bounded channel; the owner waits on the returned
// `StreamReader` like on any channel (`next`, or `Select` through `poll`). A wait cut off by a
// time limit then loses nothing: the item stays in the channel for the next wait. The channel's
// capacity bounds what is read ahead; when it is full the reader task stops reading, which
// pushes back on the peer.
//
// `read_one` is a callable returning `awaitable<std::optional<Item>>`; an empty optional means
// the stream has ended. Report read errors as items (an `expected`), then end: an exception
// escaping `read_one` ends the reader too, and the owner then sees only the end of the stream.
// `read_one` is moved into the reader task and lives as long as it.
//
// The end of the items does not say why the stream ended; `end_reason` does, once `next` has
// given the end: the stream ended (or nobody read any more), the reader task was aborted (a
// runtime shutting down), or `read_one` threw (with the text of what it threw).
//
// Destroying the `StreamReader` aborts the reader task (its pending read is cancelled, which is
// harmless now that nobody wants the stream's data); the task also ends by itself when the
// stream ends.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/poll.hpp"
#include "runtime/task.hpp"

namespace tavrel::runtime {

// Why a reader task ended.
struct ReaderEnd {
  enum class Kind { kEnded, kAborted, kFailed };
  Kind kind = Kind::kEnded;
  std::string failure;  // what `read_one` threw, for kFailed
};

namespace detail {
// Written by the reader task before its channel closes, read by the owner after the end.
struct ReaderEndState {
  std::mutex mutex;
  std::optional<ReaderEnd> end;
  void set(ReaderEnd value) {
    std::lock_guard lock(mutex);
    end = std::move(value);
  }
};
}  // namespace detail

template <class Item>
class StreamReader {
 public:
  StreamReader(Receiver<Item> items, AbortHandle task,
               std::shared_ptr<detail::ReaderEndState> end = nullptr)
      : items_(std::move(items)), task_(std::move(task)), end_(std::move(end)) {}
  StreamReader(StreamReader&& other) noexcept
      : items_(std::move(other.items_)),
        task_(std::exchange(other.task_, AbortHandle())),
        end_(std::move(other.end_)) {}
  StreamReader& operator=(StreamReader&& other) noexcept {
    if (this != &other) {
      task_.abort();
      items_ = std::move(other.items_);
      task_ = std::exchange(other.task_, AbortHandle());
      end_ = std::move(other.end_);
    }
    return *this;
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  ~StreamReader() { task_.abort(); }

  // The next item; an empty optional once the stream has ended and every item was taken.
  awaitable<std::optional<Item>> next() { return items_.recv(); }
  std::optional<std::optional<Item>> poll(PollContext& cx) { return items_.poll(cx); }
  expected<Item, TryRecvError> try_next() { return items_.try_recv(); }

  // Why the stream ended; nothing before the reader task has ended.
  std::optional<ReaderEnd> end_reason() const {
    if (!end_) return std::nullopt;
    std::lock_guard lock(end_->mutex);
    return end_->end;
  }

 private:
  Receiver<Item> items_;
  AbortHandle task_;
  std::shared_ptr<detail::ReaderEndState> end_;
};

namespace detail {

template <class Item, class ReadOne>
awaitable<void> run_stream_reader(ReadOne read_one, Sender<Item> items,
                                  std::shared_ptr<ReaderEndState> end) {
  // The reason is written before `items` goes with the frame, so the owner that sees the end
  // of the items finds it.
  try {
    for (;;) {
      std::optional<Item> item = co_await read_one();
      if (!item) break;
      auto sent = co_await items.send(std::move(*item));
      if (!sent) break;  // nobody reads any more
    }
  } catch (...) {
    auto [aborted, text] = describe_exception(std::current_exception());
    end->set(aborted ? ReaderEnd{ReaderEnd::Kind::kAborted, {}}
                     : ReaderEnd{ReaderEnd::Kind::kFailed, std::move(text)});
    throw;
  }
  end->set(ReaderEnd{ReaderEnd::Kind::kEnded, {}});
}

}  // namespace detail

template <class Item, class ReadOne>
StreamReader<Item> spawn_reader(Executor ex, std::size_t capacity, ReadOne read_one) {
  auto [tx, rx] = channel<Item>(capacity);
  auto end = std::make_shared<detail::ReaderEndState>();
  auto task = spawn(ex, detail::run_stream_reader<Item>(std::move(read_one), std::move(tx), end));
  return StreamReader<Item>(std::move(rx), task.abort_handle(), std::move(end));
}

}  // namespace tavrel::runtime
