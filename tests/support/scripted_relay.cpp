/*
 * Implements the scripted websocket relay with Boost.Beast. An accept thread takes each TCP
 * connection and starts a thread for it, which runs the websocket handshake and then the test's
 * script against a Peer. The shared State holds the listening socket, the descriptors of running
 * connections and the threads, all guarded by one mutex. The destructor works in a set order: it
 * sets `stopping`, shuts down the open sockets so blocked reads end, connects once to wake the
 * blocked accept, and then joins every thread.
 */
#include "support/scripted_relay.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <mutex>
#include <thread>

namespace tavrel::test {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

class Peer final : public RelayPeer {
 public:
  explicit Peer(tcp::socket socket) : ws_(std::move(socket)) {
    // Beast calls this for control frames met during a read; the counts are kept under mutex_
    // because pongs(), pings() and hold_until_pings read them.
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
      std::lock_guard lock(mutex_);
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
      if (kind == websocket::frame_type::ping) {
        ++pings_;
        // Once hold_until_pings has set a target, the ping that reaches it shuts the TCP socket
        // both ways, so the read in progress fails and hold returns; with n = 3 the drop comes on
        // the third ping.
        if (drop_at_pings_ != 0 && pings_ >= drop_at_pings_) {
          boost::system::error_code ignored;
          ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        }
      }
    });
  }

  void accept() { ws_.accept(); }

  void send_text(std::string_view text) override {
    // The message type is set before every write because send_binary may have switched it to
    // binary.
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()));
  }
  void send_binary(std::string_view data) override {
    ws_.binary(true);
    ws_.write(asio::buffer(data.data(), data.size()));
  }
  void send_text_in_fragments(std::string_view text, std::size_t fragment_bytes,
                              std::string_view ping_payload) override {
    ws_.text(true);
    // With 10 bytes in 4-byte fragments this writes 4, 4, then 2, marking only the last as final;
    // an empty text writes no frame.
    for (std::size_t at = 0; at < text.size(); at += fragment_bytes) {
      const std::string_view part = text.substr(at, fragment_bytes);
      const bool last = at + fragment_bytes >= text.size();
      ws_.write_some(last, asio::buffer(part.data(), part.size()));
      // Pings go only between fragments, never after the last one, since control frames may
      // interleave a fragmented message.
      if (!last && !ping_payload.empty()) send_ping(ping_payload);
    }
  }
  void send_ping(std::string_view payload) override {
    ws_.ping(websocket::ping_data(payload.data(), payload.size()));
  }
  void send_pong(std::string_view payload) override {
    ws_.pong(websocket::ping_data(payload.data(), payload.size()));
  }
  void send_close() override { ws_.close(websocket::close_code::normal); }

  std::optional<std::string> read_text() override {
    for (;;) {
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      // The close frame is noted before nothing is returned, so close_received can tell it from a
      // dropped connection.
      if (ec == websocket::error::closed) {
        std::lock_guard lock(mutex_);
        close_received_ = true;
      }
      if (ec) return std::nullopt;
      // Binary messages loop round to the next read.
      if (ws_.got_text()) return boost::beast::buffers_to_string(buffer.data());
    }
  }
  void hold() override {
    while (read_text()) {
    }
  }
  std::vector<std::string> pongs() const override {
    std::lock_guard lock(mutex_);
    return pongs_;
  }
  std::size_t pings() const override {
    std::lock_guard lock(mutex_);
    return pings_;
  }
  void hold_until_pings(std::size_t n) override {
    {
      std::lock_guard lock(mutex_);
      // If the target is already met, this returns without reading and the connection stays open.
      if (pings_ >= n) return;
      drop_at_pings_ = n;
    }
    hold();
  }
  bool close_received() const override {
    std::lock_guard lock(mutex_);
    return close_received_;
  }

  int native_handle() { return ws_.next_layer().native_handle(); }

 private:
  websocket::stream<tcp::socket> ws_;
  mutable std::mutex mutex_;
  std::vector<std::string> pongs_;
  std::size_t pings_ = 0;
  std::size_t drop_at_pings_ = 0;
  bool close_received_ = false;
};

}  // namespace

struct ScriptedRelay::State {
  Script script;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  // Set in the destructor under mutex and checked under it in serve, so a connection either
  // registers its socket before the shutdown loop runs or returns without running the script.
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::vector<std::thread> connection_threads;
  // Descriptors of connections whose script is running, for the destructor to shut down.
  std::vector<int> open_sockets;
  std::size_t accepted = 0;

  void serve(tcp::socket socket) {
    Peer peer(std::move(socket));
    const int fd = peer.native_handle();
    {
      std::lock_guard lock(mutex);
      // A connection whose thread starts after stopping was set would miss the shutdown loop, so
      // it is dropped before the handshake.
      if (stopping) return;
      open_sockets.push_back(fd);
    }
    try {
      peer.accept();
      script(peer);
    } catch (const boost::system::system_error&) {
      // The client went away while the script wrote: the test decides whether that matters.
    } catch (const std::exception& e) {
      ADD_FAILURE() << "relay script failed: " << e.what();
    }
    std::lock_guard lock(mutex);
    // The entry is erased before the Peer closes the socket (the lock is released first, then the
    // Peer is destroyed), so the destructor never shuts down a descriptor number that the system
    // may reuse.
    std::erase(open_sockets, fd);
    // The peer's destructor closes the socket without a close frame.
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(ioc);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // stopping is checked before the error, so the destructor's wake-up connection ends the loop
      // instead of being served.
      if (stopping) return;
      if (ec) continue;
      std::lock_guard lock(mutex);
      ++accepted;
      // Threads of finished connections stay in the list until the destructor joins them.
      connection_threads.emplace_back([this, s = std::make_shared<tcp::socket>(std::move(
                                                 socket))]() mutable { serve(std::move(*s)); });
    }
  }
};

ScriptedRelay::ScriptedRelay(Script script) : state_(std::make_unique<State>()) {
  state_->script = std::move(script);
  // Port 0 lets the system pick a free port, which is read back after listen.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // The thread holds the raw State pointer; the destructor joins it before state_ is freed.
  state_->accept_thread = std::thread([state = state_.get()] { state->accept_loop(); });
}

ScriptedRelay::~ScriptedRelay() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    // shutdown ends blocked reads and writes on each running connection; each socket stays open
    // until its Peer is destroyed.
    for (const int fd : state_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  // Wake the blocked accept with one last connection.
  try {
    asio::io_context ioc;
    tcp::socket wake(ioc);
    // Errors from the wake-up connect are swallowed so the destructor does not throw.
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port));
  } catch (const std::exception&) {
  }
  state_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    // The threads are moved out under the lock and joined outside it, because a finishing serve
    // still takes the mutex to erase its socket.
    threads = std::move(state_->connection_threads);
  }
  for (std::thread& t : threads) t.join();
}

std::uint16_t ScriptedRelay::port() const { return state_->port; }

std::string ScriptedRelay::url() const { return "ws://127.0.0.1:" + std::to_string(state_->port); }

// Counts every connection the accept loop took before stopping, including those whose script has
// ended.
std::size_t ScriptedRelay::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

}  // namespace tavrel::test
