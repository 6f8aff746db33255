// Test helpers for the broker exchange: a temporary directory for socket paths and a scripted
// one-connection broker served from the test's own io_context.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrel::test {

namespace asio = boost::asio;
using asio::local::stream_protocol;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kbXXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string socket() const { return (path_ / "broker.sock").string(); }

 private:
  std::filesystem::path path_;
};

// What the broker does once it has read the request line (or the client stopped sending): the
// bytes to write before closing, or nothing to keep silent until the client hangs up.
using BrokerScript = std::function<std::optional<std::string>(const std::string& request_line)>;

// Accepts one connection on `path`, reads up to the first newline, then follows the script.
// The request line (newline included, empty when none came) is stored in `*received`.
inline void serve_once(asio::io_context& ctx, const std::string& path, BrokerScript script,
                       std::string* received = nullptr) {
  auto acceptor = std::make_shared<stream_protocol::acceptor>(ctx, stream_protocol::endpoint(path));
  asio::co_spawn(
      ctx,
      [acceptor, script = std::move(script), received]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        std::string line;
        auto [read_ec, n] = co_await asio::async_read_until(
            socket, asio::dynamic_buffer(line), '\n', asio::as_tuple(asio::use_awaitable));
        line.resize(read_ec ? 0 : n);
        if (received != nullptr) *received = line;
        if (auto answer = script(line)) {
          co_await asio::async_write(socket, asio::buffer(*answer),
                                     asio::as_tuple(asio::use_awaitable));
        } else {
          char sink[256];
          for (;;) {
            auto [e, m] = co_await socket.async_read_some(asio::buffer(sink),
                                                          asio::as_tuple(asio::use_awaitable));
            if (e) break;
          }
        }
      },
      asio::detached);
}

// Runs an operation to completion on the context (together with any fake broker) and returns
// its result.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> operation) {
  auto future = asio::co_spawn(ctx, std::move(operation), asio::use_future);
  ctx.run();
  ctx.restart();
  return future.get();
}

}  // namespace tavrel::test
