// A scripted local websocket relay for tests of the relay client's connection code: each
// accepted connection runs the test's script, a plain function that talks to the client one
// frame at a time (send a text frame, read the client's next text frame, ping, close, hang up).
//
// Usage:
//   test::ScriptedRelay relay([](test::RelayPeer& peer) {
//     peer.send_text(R"(["AUTH","challenge-1"])");
//     auto auth = peer.read_text();                // the client's AUTH frame
//     peer.send_text(R"(["OK","<id>",true,""])");
//     peer.hold();                                 // keep the connection until the client goes
//   });
//   ... connect to relay.url() ...
//
// - Listens on 127.0.0.1 on an ephemeral port, plain websocket ("ws://"). Every connection runs
//   the script on a thread of its own with blocking calls; when the script returns, the
//   connection is dropped without a close frame (unless the script sent one).
// - Pings from the client are answered by the websocket layer (while the script reads) and
//   counted; pongs the client sends are recorded (`RelayPeer::pongs`).
// - Destroying the relay shuts every connection down (blocked reads return) and joins the
//   threads. A script that throws records a test failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::test {

class RelayPeer {
 public:
  virtual ~RelayPeer() = default;
  virtual void send_text(std::string_view text) = 0;
  virtual void send_binary(std::string_view data) = 0;
  // One text message in frames of `fragment_bytes`, with a ping carrying `ping_payload` between
  // each two of them when it is not empty.
  virtual void send_text_in_fragments(std::string_view text, std::size_t fragment_bytes,
                                      std::string_view ping_payload) = 0;
  virtual void send_ping(std::string_view payload) = 0;
  virtual void send_pong(std::string_view payload) = 0;
  // A close frame (normal closure).
  virtual void send_close() = 0;
  // The client's next text frame (binary frames are skipped); nothing when the connection ended.
  virtual std::optional<std::string> read_text() = 0;
  // Reads and discards until the client closes or drops the connection.
  virtual void hold() = 0;
  // Payloads of the pongs received so far (recorded while reading).
  virtual std::vector<std::string> pongs() const = 0;
  // Pings received so far (answered by the websocket layer while reading).
  virtual std::size_t pings() const = 0;
  // Reads (answering pings) until `n` pings have arrived in all, then drops the connection.
  virtual void hold_until_pings(std::size_t n) = 0;
  // True once a read ended with the client's close frame (rather than a dropped connection).
  virtual bool close_received() const = 0;
};

class ScriptedRelay {
 public:
  using Script = std::function<void(RelayPeer&)>;

  explicit ScriptedRelay(Script script);
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>"
  std::string url() const;
  std::size_t connections_accepted() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tavrel::test
