// Test helpers for the broker exchange: a temporary directory for socket paths and scripted
// brokers (one connection, or a sequence of connections) served from the test's own io_context.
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
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::test {

namespace asio = boost::asio;
using asio::local::stream_protocol;

class BrokerDir {
 public:
  BrokerDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kbXXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~BrokerDir() {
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

// Reads one request line from an accepted connection, stores it in `*received` (newline
// included, empty when none came), then follows the script.
inline asio::awaitable<void> answer_connection(stream_protocol::socket socket, BrokerScript script,
                                               std::string* received) {
  std::string line;
  auto [read_ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(line), '\n',
                                                      asio::as_tuple(asio::use_awaitable));
  line.resize(read_ec ? 0 : n);
  if (received != nullptr) *received = line;
  if (auto answer = script(line)) {
    co_await asio::async_write(socket, asio::buffer(*answer), asio::as_tuple(asio::use_awaitable));
  } else {
    char sink[256];
    for (;;) {
      auto [e, m] =
          co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (e) break;
    }
  }
}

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
        co_await answer_connection(std::move(socket), script, received);
      },
      asio::detached);
}

// A broker that answers consecutive connections on `path`, the n-th with `scripts[n]`, one
// connection at a time; every request line is appended to `received`. Once the scripts are used
// up it stops listening, so a further connection is refused. Close the returned acceptor (or run
// the operation with `run_serving`) to stop it earlier. The socket file of an earlier broker on
// the same path is removed first, so one test may serve several sequences in turn.
inline std::shared_ptr<stream_protocol::acceptor> serve_sequence(
    asio::io_context& ctx, const std::string& path, std::vector<BrokerScript> scripts,
    std::vector<std::string>* received = nullptr) {
  std::error_code ignored_remove;
  std::filesystem::remove(path, ignored_remove);
  auto acceptor = std::make_shared<stream_protocol::acceptor>(ctx, stream_protocol::endpoint(path));
  asio::co_spawn(
      ctx,
      [acceptor, scripts = std::move(scripts), received]() -> asio::awaitable<void> {
        for (const BrokerScript& script : scripts) {
          auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          std::string line;
          co_await answer_connection(std::move(socket), script, &line);
          if (received != nullptr) received->push_back(line);
        }
        boost::system::error_code ignored;
        acceptor->close(ignored);
      },
      asio::detached);
  return acceptor;
}

// The request id of a request line, or an empty text.
inline std::string request_id_of(const std::string& request_line) {
  auto request = nlohmann::json::parse(request_line, nullptr, false);
  if (!request.is_object() || !request.contains("request_id") ||
      !request["request_id"].is_string()) {
    return {};
  }
  return request["request_id"].get<std::string>();
}

// A script answering version 1 with the request's own id and the given members (a JSON object's
// text without its braces, such as R"("ok":true,"code":"","message":"")").
inline BrokerScript echo_answer(std::string members) {
  return [members = std::move(members)](const std::string& request_line) {
    return std::optional<std::string>(R"({"version":1,"request_id":")" +
                                      request_id_of(request_line) + "\"," + members + "}\n");
  };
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

// The same, closing `server` once the operation has finished (so a broker still waiting for a
// connection does not keep the context running).
template <class T>
T run_serving(asio::io_context& ctx, std::shared_ptr<stream_protocol::acceptor> server,
              asio::awaitable<T> operation) {
  auto wrapped = [](std::shared_ptr<stream_protocol::acceptor> server,
                    asio::awaitable<T> operation) -> asio::awaitable<T> {
    T result = co_await std::move(operation);
    boost::system::error_code ignored;
    server->close(ignored);
    co_return result;
  };
  return run(ctx, wrapped(std::move(server), std::move(operation)));
}

}  // namespace tavrel::test
