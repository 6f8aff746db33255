// The Keelbrook broker protocol: request and response records and the exchange of one request
// line and one response line per connection over a local Unix stream socket, plus the hosted
// browser-thread hold, which uses the same socket and answers with one byte.
//
// Contract:
// - Framing: one compact JSON record followed by one newline byte, at most kFrameLimitBytes per
//   line (newline included) in either direction. An oversized request is refused before it is
//   written; the reader stops after kResponseReadLimitBytes without a newline.
// - Every failure is an error value holding one of the fixed texts below; nothing here logs.
//   A response with `ok` false is a successful exchange.
// - Secrets: the tokens of a request travel in wiping strings, the request line is built in a
//   wiping buffer and the response line is read into one; both are overwritten when released,
//   whatever the outcome (time-out included). `next_token` is kept in a wiping string too.
// - Each exchange and each hold owns its connection and buffers; any number may run at once.
//   They are Asio C++20 coroutines; the time limit is the runtime kit's `with_timeout`, and the
//   connection is closed when the operation ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/expected.hpp"
#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "keelbrook_protocol/scope.hpp"

namespace tavrel::keelbrook {

inline constexpr std::uint16_t kProtocolVersion = 1;
// One line in either direction, newline included.
inline constexpr std::size_t kFrameLimitBytes = 262'144;
// What the response reader reads at most while looking for the newline.
inline constexpr std::size_t kResponseReadLimitBytes = kFrameLimitBytes + 1;
// The time limits of the harness's requests: host-task and owner-device questions, and the
// session-bound requests (open_session, brief, orv_grant).
inline constexpr auto kQuickBrokerRequestLimit = std::chrono::seconds(5);
inline constexpr auto kSessionBrokerRequestLimit = std::chrono::seconds(95);
inline constexpr auto kBrowserThreadHoldLimit = std::chrono::seconds(1);

// Error texts of the exchange.
inline constexpr std::string_view kConnectFailedText = "could not connect to the local broker: {}";
inline constexpr std::string_view kEncodeFailedText = "could not encode the broker request: {}";
inline constexpr std::string_view kRequestTooLargeText =
    "the broker request exceeded the safe limit";
inline constexpr std::string_view kSendFailedText = "could not send the broker request: {}";
inline constexpr std::string_view kFlushFailedText = "could not flush the broker request: {}";
inline constexpr std::string_view kReadFailedText = "could not read the broker response: {}";
inline constexpr std::string_view kInvalidFrameText =
    "the broker returned an invalid response frame";
inline constexpr std::string_view kInvalidResponseText = "the broker returned an invalid response";
inline constexpr std::string_view kTimedOutText = "the local broker timed out";
inline constexpr std::string_view kMismatchedText =
    "the local broker returned a mismatched response";

enum class BrokerAction {
  OpenSession,
  Status,
  ListProjects,
  Brief,
  Search,
  Recall,
  ListPlans,
  ReadItem,
  RequestAccess,
  TicketFile,
  MyTickets,
  UpdateMyTicket,
  TrackingBoard,
  LoopTickets,
  RunList,
  RunGet,
  ProposePreservation,
  OrvGrant,
  FeedList,
  FeedItems,
  FeedPost,
  IntegrationList,
  IntegrationRead,
  IntegrationPropose,
  BrowserRead,
  BrowserTask,
  BrowserTaskStatus,
  BrowserTaskAnswer,
  WebSearch,
  WebMap,
  ApiRequest,
  SignIns,
  GithubCredential,
  GithubPullRequest,
  GithubPullRequestStatus,
  GithubMergePullRequest,
  WhiteboardRead,
  WhiteboardEdit,
  CreateCatalog,
  CreateGenerate,
  CreateStatus,
  CreateCancel,
  CreateFilmPlan,
  CreateFilmStatus,
  PublishDestinations,
  PublishPrepare,
  PublishStatus,
  VaultSsh,
  Campaigns,
  Actions,
  ActionsDescribe,
  ActionsStatus,
  OwnerDevice,
  HostTask,
};
inline constexpr std::size_t kBrokerActionCount = 54;

// The wire name: lower case with underscores ("open_session", "host_task").
std::string_view action_name(BrokerAction action);

// Authentication by a broker session opened earlier.
struct SessionAuth {
  base::Uuid session_id;
  base::SecretString token;
};

// Authentication by the process grant: the scoped grant token derived for this request.
struct ScopedGrantAuth {
  base::Uuid grant_id;
  base::SecretString token;
  std::optional<std::string> channel_id;
  std::optional<std::string> channel_type;
};

using BrokerAuth = std::variant<SessionAuth, ScopedGrantAuth>;

struct BrokerRequest {
  std::uint16_t version = kProtocolVersion;
  base::Uuid request_id;
  BrokerAction action = BrokerAction::Status;
  BrokerAuth auth;
  nlohmann::json params;  // an object of action-specific keys, or null

  // Version 1 and a fresh random request id.
  static BrokerRequest make(BrokerAction action, BrokerAuth auth, nlohmann::json params);
};

// The compact JSON record of the request (no newline), in a wiping buffer; the encode error text
// when a text is not valid UTF-8.
expected<base::SecretString, std::string> encode_broker_request(const BrokerRequest& request);

struct BrokerResponse {
  std::uint16_t version = 0;
  base::Uuid request_id;
  bool ok = false;
  std::string code;
  std::string message;
  nlohmann::json data;  // null when absent
  std::optional<base::Uuid> session_id;
  std::optional<base::SecretString> next_token;
  std::optional<ContextScope> scope;
};

// Reads one response line (a trailing newline is white space). Any unknown member, member given
// twice, missing required member or wrongly typed value gives the invalid-response text.
expected<BrokerResponse, std::string> parse_broker_response(std::string_view line);

using BrokerResult = expected<BrokerResponse, std::string>;

// A connected, bidirectional byte stream the exchange runs over. Each operation reports its
// outcome as an error code; an operation cut off by cancellation may instead throw
// operation_aborted, which ends the exchange as cancelled.
class BrokerStream {
 public:
  virtual ~BrokerStream() = default;
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write_some(
      boost::asio::const_buffer bytes) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> flush() = 0;
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer bytes) = 0;
};

// One exchange over an already connected stream: encode, size check, send, flush, read one line,
// parse. It checks neither the version nor the request id.
boost::asio::awaitable<BrokerResult> exchange_stream(BrokerStream& stream, BrokerRequest request);
boost::asio::awaitable<BrokerResult> exchange_stream(
    boost::asio::local::stream_protocol::socket& stream, BrokerRequest request);

// Connects to the broker at `socket_path` and exchanges `request` under `limit` (connecting,
// sending and receiving all count; a limit too large to add to now means none). Yields the
// response only when it carries version 1 and echoes the request id.
boost::asio::awaitable<BrokerResult> exchange_broker_request(
    std::string socket_path, BrokerRequest request, std::chrono::steady_clock::duration limit);

// The request of the browser-thread hold.
struct HostedBrowserThread {
  base::Uuid channel;
  std::string root;                    // the thread root's event id
  std::optional<std::string> trigger;  // the event that started the work, when known

  // Compact JSON: channel, root, then trigger only when present.
  std::string to_json() const;

  // Sends the record and waits for the one-byte answer, all under `limit`. The byte 1 yields the
  // open connection (the hold lasts while the caller keeps it); every failure, any other byte,
  // end of stream or silence yields none, with the connection closed.
  boost::asio::awaitable<std::optional<boost::asio::local::stream_protocol::socket>> hold(
      std::string socket_path,
      std::chrono::steady_clock::duration limit = kBrowserThreadHoldLimit) const;
};

}  // namespace tavrel::keelbrook
