/*
 * Sends one request to the broker over a local stream socket and reads back its one-line JSON
 * answer. `exchange_broker_request` connects under a time limit. `exchange_stream` encodes the
 * request, writes it as one newline-ended record, reads at most one line and parses it. The outer
 * call then requires the version and request id to match. Tokens are kept in SecretString or
 * SecretBytes buffers, which are cleared or dropped as each stage ends.
 * `HostedBrowserThread::hold` uses a socket path for a separate one-byte handshake that, on
 * success, hands the connected socket to the caller.
 */
#include "keelbrook_protocol/broker.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "keelbrook_protocol/record_reader.hpp"
#include "runtime/time.hpp"

namespace tavrel::keelbrook {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Indexed by the numeric value of BrokerAction, so entries must stay in the enum's order. The size
// comes from kBrokerActionCount, and the assert checks the last entry.
constexpr std::array<std::string_view, kBrokerActionCount> kActionNames = {
    "open_session",
    "status",
    "list_projects",
    "brief",
    "search",
    "recall",
    "list_plans",
    "read_item",
    "request_access",
    "ticket_file",
    "my_tickets",
    "update_my_ticket",
    "tracking_board",
    "loop_tickets",
    "run_list",
    "run_get",
    "propose_preservation",
    "orv_grant",
    "feed_list",
    "feed_items",
    "feed_post",
    "integration_list",
    "integration_read",
    "integration_propose",
    "browser_read",
    "browser_task",
    "browser_task_status",
    "browser_task_answer",
    "web_search",
    "web_map",
    "api_request",
    "sign_ins",
    "github_credential",
    "github_pull_request",
    "github_pull_request_status",
    "github_merge_pull_request",
    "whiteboard_read",
    "whiteboard_edit",
    "create_catalog",
    "create_generate",
    "create_status",
    "create_cancel",
    "create_film_plan",
    "create_film_status",
    "publish_destinations",
    "publish_prepare",
    "publish_status",
    "vault_ssh",
    "campaigns",
    "actions",
    "actions_describe",
    "actions_status",
    "owner_device",
    "host_task"};
static_assert(kActionNames.back() == "host_task");

// These are all the members a response may carry. refuse_unknown_members rejects any other name,
// so a new response field needs an entry here.
const detail::Names kResponseFields = {"version", "request_id", "ok",         "code", "message",
                                       "data",    "session_id", "next_token", "scope"};

// Size of each read while looking for the response's newline.
constexpr std::size_t kReadChunkBytes = 16 * 1024;

std::string with_cause(std::string_view text, std::string_view cause) {
  // `text` is the format string and `cause` fills its placeholder. fmt::runtime skips compile-time
  // checks, so a message with a placeholder but no argument would make fmt throw.
  return fmt::format(fmt::runtime(text), cause);
}

// Appends a JSON string literal with minimal escaping; the text must be valid UTF-8.
void append_json_string(base::SecretString& out, std::string_view text) {
  // Scans bytes and copies unescaped runs whole. `run` marks the start of the pending run, which
  // is flushed before each escape. For `a"b` it appends `a`, then `\"`, then `b`. Bytes 0x80 and
  // above pass unchanged, which is why the text must be valid UTF-8.
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\"");
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    char unicode[7] = {'\\', 'u', '0', '0', 0, 0, 0};
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        if (c < 0x20) {
          unicode[4] = kHex[c >> 4];
          unicode[5] = kHex[c & 0x0F];
          escape = unicode;
        }
    }
    if (escape == nullptr) continue;
    out.append(text.substr(run, i - run));
    out.append(escape);
    run = i + 1;
  }
  out.append(text.substr(run));
  out.append("\"");
}

void append_optional_json_string(base::SecretString& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out.append("null");
  }
}

// Refuses a text that cannot be written as JSON.
expected<void, std::string> check_text(std::string_view text, std::string_view key) {
  // Only UTF-8 validity is checked; `key` only names the field in the message.
  if (base::is_valid_utf8(text)) return {};
  return unexpected(with_cause(kEncodeFailedText, fmt::format("invalid UTF-8 in `{}`", key)));
}

// An operation cut off by the time limit ends the exchange as cancelled, not as a failure of
// its own, so the limit's text is the one reported.
void throw_if_aborted(const error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// The socket as a broker stream: no user-space buffering, so there is nothing to flush.
class SocketStream final : public BrokerStream {
 public:
  // Holds only a reference, so the socket must outlive the stream. In each caller here both live
  // in the same coroutine frame.
  explicit SocketStream(asio::local::stream_protocol::socket& socket) : socket_(socket) {}

  asio::awaitable<std::pair<error_code, std::size_t>> write_some(
      asio::const_buffer bytes) override {
    auto [ec, n] = co_await socket_.async_write_some(bytes, asio::as_tuple(asio::use_awaitable));
    // Other errors are returned with the count for the caller to judge; only cancellation becomes
    // an exception.
    throw_if_aborted(ec);
    co_return std::pair{ec, n};
  }
  asio::awaitable<error_code> flush() override { co_return error_code{}; }
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(
      asio::mutable_buffer bytes) override {
    auto [ec, n] = co_await socket_.async_read_some(bytes, asio::as_tuple(asio::use_awaitable));
    throw_if_aborted(ec);
    co_return std::pair{ec, n};
  }

 private:
  asio::local::stream_protocol::socket& socket_;
};

// Writes all of `bytes`; a write that accepts nothing counts as a failure.
asio::awaitable<expected<void, std::string>> write_all(BrokerStream& stream,
                                                       asio::const_buffer bytes) {
  // `bytes += n` advances past what was accepted, so a short write is retried with the rest.
  // Without the zero check, a write that accepts nothing and reports no error would loop forever.
  while (bytes.size() > 0) {
    auto [ec, n] = co_await stream.write_some(bytes);
    if (ec) co_return unexpected(with_cause(kSendFailedText, ec.message()));
    if (n == 0) co_return unexpected(with_cause(kSendFailedText, "failed to write whole buffer"));
    bytes += n;
  }
  co_return expected<void, std::string>{};
}

// Reads up to and including the first newline, at most kResponseReadLimitBytes, into `line`.
// Bytes that arrive after the newline in the same read are dropped (and wiped with `chunk`).
asio::awaitable<expected<void, std::string>> read_line(BrokerStream& stream,
                                                       base::SecretString& line) {
  // Each read asks for at most what remains of the limit, so `line` never grows past
  // kResponseReadLimitBytes. With 10 bytes left, the 16 KiB chunk read is capped at 10. Reaching
  // the limit stops the loop without error; the caller's frame check decides.
  base::SecretBytes chunk(kReadChunkBytes);
  while (line.size() < kResponseReadLimitBytes) {
    std::size_t want = std::min(chunk.size(), kResponseReadLimitBytes - line.size());
    auto [ec, n] = co_await stream.read_some(asio::buffer(chunk.data(), want));
    // End of stream and an empty read are treated alike: whatever arrived is returned, possibly
    // without a newline.
    if (ec == asio::error::eof || (!ec && n == 0)) break;
    if (ec) co_return unexpected(with_cause(kReadFailedText, ec.message()));
    std::string_view got(reinterpret_cast<const char*>(chunk.data()), n);
    std::size_t newline = got.find('\n');
    if (newline != std::string_view::npos) {
      line.append(got.substr(0, newline + 1));
      break;
    }
    line.append(got);
  }
  co_return expected<void, std::string>{};
}

asio::awaitable<BrokerResult> connect_and_exchange(asio::local::stream_protocol::socket& socket,
                                                   std::string socket_path, BrokerRequest request) {
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(socket_path),
                                            asio::as_tuple(asio::use_awaitable));
  // A connect cut off by the limit throws so that the timeout is reported; any other error becomes
  // the connect message.
  throw_if_aborted(ec);
  if (ec) co_return unexpected(with_cause(kConnectFailedText, ec.message()));
  co_return co_await exchange_stream(socket, std::move(request));
}

// Sends the thread record and waits for the answer byte; true only for the byte 1.
asio::awaitable<bool> try_hold(asio::local::stream_protocol::socket& socket,
                               std::string socket_path, std::string line) {
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(socket_path),
                                            asio::as_tuple(asio::use_awaitable));
  // Failures here give false rather than a message; the caller only needs to know whether to keep
  // the socket.
  if (ec) co_return false;
  SocketStream stream(socket);
  if (!co_await write_all(stream, asio::buffer(line))) co_return false;
  std::uint8_t answer = 0;
  auto [read_ec, n] = co_await stream.read_some(asio::buffer(&answer, 1));
  // Only exactly one byte of value 1 means accepted; any other byte, an error or end of stream
  // means not.
  co_return !read_ec && n == 1 && answer == 1;
}

asio::awaitable<std::optional<asio::local::stream_protocol::socket>> hold_thread(
    std::string line, std::string socket_path, std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(executor);
  // The socket lives in this frame, outside the timed operation, so it can be handed over. It is
  // moved out only when the answer came in time and was 1; otherwise it is closed.
  auto outcome = co_await runtime::with_timeout(
      limit, try_hold(socket, std::move(socket_path), std::move(line)));
  if (outcome && *outcome) {
    co_return std::optional<asio::local::stream_protocol::socket>(std::move(socket));
  }
  error_code ignored;
  socket.close(ignored);
  co_return std::nullopt;
}

}  // namespace

std::string_view action_name(BrokerAction action) {
  // at() throws std::out_of_range for a value beyond the table instead of reading past it.
  return kActionNames.at(static_cast<std::size_t>(action));
}

BrokerRequest BrokerRequest::make(BrokerAction action, BrokerAuth auth, nlohmann::json params) {
  BrokerRequest request;
  request.version = kProtocolVersion;
  // Every request gets a fresh random v4 id, which `exchange_broker_request` later requires the
  // response to echo.
  request.request_id = base::Uuid::v4();
  request.action = action;
  request.auth = std::move(auth);
  request.params = std::move(params);
  return request;
}

expected<base::SecretString, std::string> encode_broker_request(const BrokerRequest& request) {
  std::string params;
  try {
    // Indent -1 gives compact output. The strict handler throws on invalid UTF-8 in any string of
    // params, and that becomes the encode message.
    params = request.params.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(with_cause(kEncodeFailedText, e.what()));
  }

  base::SecretString out;
  // The frame is built by hand so that tokens go straight into the SecretString, not through a
  // json value. Version, id text and action name are written without escaping.
  out.append(fmt::format(R"({{"version":{},"request_id":"{}","action":"{}","auth":{{)",
                         request.version, request.request_id.to_string(),
                         action_name(request.action)));
  if (const auto* session = std::get_if<SessionAuth>(&request.auth)) {
    if (auto ok = check_text(session->token.expose(), "token"); !ok) {
      return unexpected(std::move(ok).error());
    }
    out.append(fmt::format(R"("kind":"session","session_id":"{}","token":)",
                           session->session_id.to_string()));
    append_json_string(out, session->token.expose());
  } else {
    const auto& grant = std::get<ScopedGrantAuth>(request.auth);
    // Views of the request's own texts (an absent one checks as empty), never of temporaries.
    const auto text_of = [](const std::optional<std::string>& field) {
      return field ? std::string_view(*field) : std::string_view();
    };
    // The texts are checked in the order token, channel_id, channel_type; the first invalid one
    // ends encoding with its own key in the message.
    for (auto [text, key] : {std::pair{grant.token.expose(), "token"},
                             std::pair{text_of(grant.channel_id), "channel_id"},
                             std::pair{text_of(grant.channel_type), "channel_type"}}) {
      if (auto ok = check_text(text, key); !ok) return unexpected(std::move(ok).error());
    }
    out.append(fmt::format(R"("kind":"scoped_grant","grant_id":"{}","token":)",
                           grant.grant_id.to_string()));
    append_json_string(out, grant.token.expose());
    out.append(R"(,"channel_id":)");
    // Absent channel fields are written as null rather than left out.
    append_optional_json_string(out, grant.channel_id);
    out.append(R"(,"channel_type":)");
    append_optional_json_string(out, grant.channel_type);
  }
  out.append(R"(},"params":)");
  out.append(params);
  out.append("}");
  return out;
}

expected<BrokerResponse, std::string> parse_broker_response(std::string_view line) {
  // Every fault in a response gives this same message, whatever its cause.
  const auto invalid = unexpected(std::string(kInvalidResponseText));
  auto parsed = base::parse_json_strict(line);
  if (!parsed || !parsed->is_object()) return invalid;
  nlohmann::json& object = *parsed;
  if (!detail::refuse_unknown_members(object, kResponseFields)) return invalid;

  BrokerResponse response;
  // All five required members are read before any result is checked; a fault in any one of them
  // gives the same refusal.
  auto version = detail::required<std::uint16_t>(object, "version", detail::read_u16);
  auto request_id = detail::required<base::Uuid>(object, "request_id", detail::read_uuid);
  auto ok = detail::required<bool>(object, "ok", detail::read_bool);
  auto code = detail::required<std::string>(object, "code", detail::read_string);
  auto message = detail::required<std::string>(object, "message", detail::read_string);
  if (!version || !request_id || !ok || !code || !message) return invalid;
  response.version = *version;
  response.request_id = *request_id;
  response.ok = *ok;
  response.code = std::move(*code);
  response.message = std::move(*message);

  // data is moved out of the parsed object as whatever JSON it holds, null included.
  if (auto data = object.find("data"); data != object.end()) response.data = std::move(*data);
  if (const auto* v = base::json_member(object, "session_id"); v && !v->is_null()) {
    auto id = detail::read_uuid(*v);
    if (!id) return invalid;
    response.session_id = *id;
  }
  // The token is copied into a SecretString. The characters in the parsed value's buffer, up to
  // its capacity, are then wiped before `parsed` is destroyed.
  if (auto v = object.find("next_token"); v != object.end() && !v->is_null()) {
    if (!v->is_string()) return invalid;
    auto& token = v->get_ref<std::string&>();
    response.next_token = base::SecretString(token);
    base::secure_wipe(token.data(), token.capacity());
  }
  if (const auto* v = base::json_member(object, "scope"); v && !v->is_null()) {
    auto scope = read_context_scope_value(*v);
    if (!scope) return invalid;
    response.scope = std::move(*scope);
  }
  return response;
}

asio::awaitable<BrokerResult> exchange_stream(BrokerStream& stream, BrokerRequest request) {
  base::SecretString line;
  {
    auto record = encode_broker_request(request);
    if (!record) co_return unexpected(std::move(record).error());
    // The limit leaves room for the newline added below: a record of kFrameLimitBytes - 1 bytes
    // makes a frame of exactly kFrameLimitBytes.
    if (record->size() > kFrameLimitBytes - 1)
      co_return unexpected(std::string(kRequestTooLargeText));
    line = std::move(*record);
  }
  line.append("\n");
  // The tokens are in `line` now; the request's own copies are wiped when it goes.
  { BrokerRequest consumed = std::move(request); }

  if (auto sent = co_await write_all(stream, asio::buffer(line.expose())); !sent) {
    co_return unexpected(std::move(sent).error());
  }
  // A no-op for SocketStream, but other BrokerStream implementations may buffer.
  if (auto ec = co_await stream.flush(); ec) {
    co_return unexpected(with_cause(kFlushFailedText, ec.message()));
  }
  line.clear();  // the request is complete by its newline; overwrite it now

  base::SecretString response;  // may carry session tokens: wiped whenever released
  if (auto read = co_await read_line(stream, response); !read) {
    co_return unexpected(std::move(read).error());
  }
  std::string_view frame = response.expose();
  // A valid frame ends with the newline that read_line stops at. An empty answer, or a line cut
  // off by the read limit or end of stream, fails here.
  if (frame.empty() || frame.size() > kFrameLimitBytes || frame.back() != '\n') {
    co_return unexpected(std::string(kInvalidFrameText));
  }
  co_return parse_broker_response(frame);
}

asio::awaitable<BrokerResult> exchange_stream(asio::local::stream_protocol::socket& stream,
                                              BrokerRequest request) {
  // The adapter lives in this frame and refers to the caller's socket for the whole exchange.
  SocketStream adapter(stream);
  co_return co_await exchange_stream(adapter, std::move(request));
}

asio::awaitable<BrokerResult> exchange_broker_request(std::string socket_path,
                                                      BrokerRequest request,
                                                      std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  const base::Uuid request_id = request.request_id;
  asio::local::stream_protocol::socket socket(executor);

  const auto now = std::chrono::steady_clock::now();
  // The result starts as the timed-out message and is replaced only when the exchange finishes
  // within the limit.
  BrokerResult result = unexpected(std::string(kTimedOutText));
  // If now plus the limit would overflow the clock, the exchange runs with no timer;
  // duration::max() takes this path.
  if (limit > std::chrono::steady_clock::time_point::max() - now) {
    result = co_await connect_and_exchange(socket, std::move(socket_path), std::move(request));
  } else {
    auto outcome = co_await runtime::with_timeout(
        limit, connect_and_exchange(socket, std::move(socket_path), std::move(request)));
    if (outcome) result = std::move(*outcome);
  }
  error_code ignored;
  // The socket is closed on every path, with errors ignored; each connection carries exactly one
  // request.
  socket.close(ignored);

  if (!result) co_return result;
  // An answer that parses but carries another version or request id is refused, even when it
  // reports success.
  if (result->version != kProtocolVersion || result->request_id != request_id) {
    co_return unexpected(std::string(kMismatchedText));
  }
  co_return result;
}

std::string HostedBrowserThread::to_json() const {
  // ordered_json keeps insertion order, so the record reads channel, root, then trigger only when
  // it is present.
  nlohmann::ordered_json out;
  out["channel"] = channel.to_string();
  out["root"] = root;
  if (trigger) out["trigger"] = *trigger;
  return base::dump_compact(out);
}

asio::awaitable<std::optional<asio::local::stream_protocol::socket>> HostedBrowserThread::hold(
    std::string socket_path, std::chrono::steady_clock::duration limit) const {
  // Not a coroutine itself: the record is encoded now, so the caller's object need not outlive
  // the operation.
  return hold_thread(to_json() + "\n", std::move(socket_path), limit);
}

}  // namespace tavrel::keelbrook
