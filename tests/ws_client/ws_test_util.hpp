// Helpers of the websocket tests: bounded waits for the socket's next items.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "runtime/time.hpp"
#include "runtime/kit_fixture.hpp"
#include "ws_client/websocket.hpp"

namespace tavrel::test {

using ws_client::Incoming;
using ws_client::Message;
using ws_client::MessageKind;
using ws_client::WebSocket;
using runtime::awaitable;

inline constexpr auto kItemLimit = std::chrono::seconds(10);

// The next item; a test failure (thrown) when none comes in time. An empty optional is the end.
inline awaitable<std::optional<Incoming>> next_item(WebSocket& ws) {
  auto item = co_await runtime::with_timeout(kItemLimit, ws.next());
  CO_ASSERT(item.has_value());
  co_return std::move(*item);
}

// The next text frame, skipping ping and pong notices; a test failure when anything else comes.
inline awaitable<std::string> next_text(WebSocket& ws) {
  for (;;) {
    auto item = co_await next_item(ws);
    CO_ASSERT(item.has_value());
    if (!item->has_value()) {
      ADD_FAILURE() << "error instead of a text frame: " << item->error().text();
      CO_ASSERT(false);
    }
    const Message& m = **item;
    if (m.kind == MessageKind::kPing || m.kind == MessageKind::kPong) continue;
    CO_ASSERT(m.kind == MessageKind::kText);
    co_return m.data;
  }
}

}  // namespace tavrel::test
