// An open client websocket (plain TCP or TLS), as `transport::connect_async` hands it over.
//
// The underlying websocket implementation allows one read and one write in flight, never
// completes a read on a control frame (it answers pings itself, with a pong of the same payload,
// inside the read), closes the stream for good when a read is cancelled, and is not safe to use
// from two strands. So every socket has one task of its own that owns the stream and is the only
// code touching it: its reader reads message after message and feeds them, in arrival order, to
// a channel, reporting pings (already answered) and pongs as they arrive; its writer carries out
// the sends queued by any task, one at a time, in the order they were queued.
//
// Reading. The owner takes items with `next()`, or polls the socket as a source in
// `runtime::Select` together with other sources. Taking an item is cancel-safe: a receive cut off
// by a time limit or by a Select that settled elsewhere takes nothing, and the socket stays
// usable. Items: a text, binary, ping or pong message; an oversized notice (below); a close
// message (the peer's close frame; the closing handshake is then complete) followed by the end; or
// an error followed by the end (a connection that ends without a close frame is a protocol error
// of kind kResetWithoutClosingHandshake). The end is an empty optional, as for a closed channel.
//
// Oversized messages. The reader reads each data message piece by piece. Once a message has grown
// past `kMaxMessageBytes`, the bytes it holds are let go and the rest of the message is read away
// and discarded as it arrives, never held (its pings are still answered and reported); the owner
// then gets one kOversized item carrying the message's whole length, and the connection goes on
// with the messages after it. So no message size ends the connection, and what a connection holds
// is bounded by bytes whatever the peer sends.
//
// Flow control: the reader reads the next data message only while the messages waiting unread
// hold fewer than `kIncomingCapacity` credits, a message costing one credit plus one per
// `kCreditBytes` of its payload: at most 64 small messages, and at most about 4 MB whatever their
// size, so a slow owner slows the peer down instead of filling memory. An oversized notice costs
// one credit, as an empty message does, so the peer's bytes, not the notices, bound their rate.
// Room is handed back to the reader in small batches as the owner takes messages (all of it
// whenever the owner has taken everything), so a busy owner does not wake the reader for every
// message. Ping and pong notices beyond `kControlBacklog` unread ones are dropped (a pong is then
// already waiting in the channel).
//
// Writing. A send completes when the frame has been written (a close frame: when the closing
// handshake has finished). A caller that stops waiting (its task aborted, a time limit around the
// send passed) abandons the wait, not the send: the socket task still finishes it, and later
// sends queue behind it. A close frame can be sent once; sends after it fail with kAlreadyClosed,
// as do sends after the connection ended.
//
// Ownership: one owner task holds the socket (it is move-only) and may hand `sender()` copies to
// other tasks for writing. Dropping the socket (or `close_now`) ends its task and the connection
// without a close frame; sends still queued then fail. Never blocks a thread; never throws
// towards the caller except the operation_aborted of a cancelled task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "runtime/poll.hpp"
#include "ws_client/error.hpp"

namespace tavrel::ws_client {

using runtime::awaitable;

// Credits of the data messages that may wait unread before the reader task stops reading.
inline constexpr std::size_t kIncomingCapacity = 64;
// Payload bytes that cost one credit beyond the message's own.
inline constexpr std::size_t kCreditBytes = 64 * 1024;
// The longest message kept; longer ones are read away and reported by their length. The harness's
// messages carry at most 64 KiB of content, which JSON escaping can grow to six times that at
// worst (384 KiB), and this leaves about 128 KiB for tags besides (50 mentions take under 4 KiB).
// The parsed form of a message of one-letter tags takes tens of times its size, so a larger limit
// would cost memory without carrying any real event.
inline constexpr std::size_t kMaxMessageBytes = 512 * 1024;

// Credits a data message of `payload_bytes` costs (1 to 1 + kMaxMessageBytes / kCreditBytes).
constexpr std::size_t message_credits(std::size_t payload_bytes) {
  return 1 + payload_bytes / kCreditBytes;
}
// Ping and pong notices that may wait unread before further ones are dropped.
inline constexpr std::size_t kControlBacklog = 64;

struct CloseFrame {
  std::uint16_t code = 1000;
  std::string reason;
  friend bool operator==(const CloseFrame&, const CloseFrame&) = default;
};

// kOversized: a text or binary message longer than kMaxMessageBytes, read away and dropped.
enum class MessageKind { kText, kBinary, kPing, kPong, kClose, kOversized };

struct Message {
  MessageKind kind = MessageKind::kText;
  std::string data;                 // payload of text, binary, ping and pong messages
  std::optional<CloseFrame> close;  // kClose: the peer's code and reason, if it gave any
  std::uint64_t dropped_bytes = 0;  // kOversized: the length of the message's payload

  static Message text(std::string data) { return {MessageKind::kText, std::move(data), {}}; }
  friend bool operator==(const Message&, const Message&) = default;
};

// The server's answer to the upgrade request.
struct UpgradeResponse {
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
};

using Incoming = expected<Message, Error>;

namespace detail {
struct SocketShared;
}

// A handle for writing to a socket from another task. Copyable; once the socket is dropped, its
// sends fail with kAlreadyClosed.
class WebSocketSender {
 public:
  explicit WebSocketSender(std::shared_ptr<detail::SocketShared> shared)
      : shared_(std::move(shared)) {}

  // One text frame.
  awaitable<expected<void, Error>> send_text(std::string text);
  // A ping or pong frame; the payload is at most 125 bytes (longer fails with kCapacity).
  awaitable<expected<void, Error>> send_ping(std::string payload);
  awaitable<expected<void, Error>> send_pong(std::string payload);
  // A close frame (no payload when `frame` is empty), then the end of the closing handshake: the
  // send completes once the peer has answered with its own close frame (which the reader then
  // reports as a close message) or the connection ended. The reason is at most 123 bytes.
  awaitable<expected<void, Error>> send_close(std::optional<CloseFrame> frame);

 private:
  std::shared_ptr<detail::SocketShared> shared_;
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // The next item, or an empty optional once the reader task has ended and every item was taken.
  awaitable<std::optional<Incoming>> next();
  // Pollable source (runtime/poll.hpp) of the same items.
  std::optional<std::optional<Incoming>> poll(runtime::PollContext& cx);

  awaitable<expected<void, Error>> send_text(std::string text);
  awaitable<expected<void, Error>> send_ping(std::string payload);
  awaitable<expected<void, Error>> send_pong(std::string payload);
  awaitable<expected<void, Error>> send_close(std::optional<CloseFrame> frame);
  WebSocketSender sender() const;

  // Ends the connection at once, without a close frame; queued and later sends fail and the
  // items end (after those already received).
  void close_now();

  bool is_tls() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// What `transport::connect_async` gives.
struct Connected {
  WebSocket socket;
  UpgradeResponse response;
};

}  // namespace tavrel::ws_client
