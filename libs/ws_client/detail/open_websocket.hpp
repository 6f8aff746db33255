// The last step of opening a websocket, kept in the one source file that holds the websocket and
// TLS implementation: TLS for "wss", then the upgrade, over a connected TCP socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "base/expected.hpp"
#include "ws_client/error.hpp"
#include "ws_client/url.hpp"
#include "ws_client/websocket.hpp"

namespace tavrel::ws_client::detail {

// Hands the connected socket to a task of its own (the only place that touches the stream from
// then on) and waits for the outcome of its handshakes. Cancelling the wait ends that task.
awaitable<expected<Connected, Error>> open_websocket(boost::asio::ip::tcp::socket socket,
                                                     WsTarget target);

}  // namespace tavrel::ws_client::detail
