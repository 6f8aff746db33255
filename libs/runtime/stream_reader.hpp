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
// Destroying the `StreamReader` aborts the reader task (its pending read is cancelled, which is
// harmless now that nobody wants the stream's data); the task also ends by itself when the
// stream ends.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/poll.hpp"
#include "runtime/task.hpp"

namespace tavrel::runtime {

template <class Item>
class StreamReader {
 public:
  StreamReader(Receiver<Item> items, AbortHandle task)
      : items_(std::move(items)), task_(std::move(task)) {}
  StreamReader(StreamReader&& other) noexcept
      : items_(std::move(other.items_)), task_(std::exchange(other.task_, AbortHandle())) {}
  StreamReader& operator=(StreamReader&& other) noexcept {
    if (this != &other) {
      task_.abort();
      items_ = std::move(other.items_);
      task_ = std::exchange(other.task_, AbortHandle());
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

 private:
  Receiver<Item> items_;
  AbortHandle task_;
};

namespace detail {

template <class Item, class ReadOne>
awaitable<void> run_stream_reader(ReadOne read_one, Sender<Item> items) {
  for (;;) {
    std::optional<Item> item = co_await read_one();
    if (!item) co_return;
    auto sent = co_await items.send(std::move(*item));
    if (!sent) co_return;  // nobody reads any more
  }
}

}  // namespace detail

template <class Item, class ReadOne>
StreamReader<Item> spawn_reader(Executor ex, std::size_t capacity, ReadOne read_one) {
  auto [tx, rx] = channel<Item>(capacity);
  auto task = spawn(ex, detail::run_stream_reader<Item>(std::move(read_one), std::move(tx)));
  return StreamReader<Item>(std::move(rx), task.abort_handle());
}

}  // namespace tavrel::runtime
