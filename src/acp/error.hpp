// The error of every agent-client operation, and the conversion of an agent's JSON-RPC error
// object into it.
//
// `AcpError` is a value: its display text (`to_string`) is what logs, failure notices in
// channels and the one-shot subcommands show, so those texts are fixed. Durations in them use
// the compact duration text ("30s", "1.5s", "250ms").
//
// What an agent sends back in an error can hold credentials (an echoed token, a key pasted into
// a prompt), so `agent_error_from_json` sanitises the parts it shows: a sensitive member's value
// is replaced, a text that looks like a credential is replaced as a whole, control characters
// become blanks and long texts are cut. Nothing here logs or throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace tavrel::acp {

class AcpError {
 public:
  // An operating-system input/output error (a pipe, the process); `message` is its text.
  struct Io {
    std::error_code code;
    std::string message;
  };
  // A JSON serialisation or parse error.
  struct Json {
    std::string message;
  };
  struct AgentExited {};
  struct IdleTimeout {
    std::chrono::nanoseconds duration;
  };
  struct HardTimeout {
    std::chrono::nanoseconds silence;
  };
  struct CancelDrainTimeout {
    std::chrono::nanoseconds duration;
  };
  struct Timeout {
    std::chrono::nanoseconds duration;
  };
  struct WriteTimeout {
    std::chrono::nanoseconds duration;
  };
  struct Protocol {
    std::string message;
  };
  struct AgentError {
    std::int64_t code = 0;
    std::string message;
  };
  struct BrokerError {
    std::string code;
    std::string message;
  };

  using Value = std::variant<Io, Json, AgentExited, IdleTimeout, HardTimeout, CancelDrainTimeout,
                             Timeout, WriteTimeout, Protocol, AgentError, BrokerError>;

  AcpError(Value value) : value_(std::move(value)) {}  // NOLINT: implicit from a variant

  static AcpError io(std::error_code code);
  // An input/output failure that has no system error code (a line that is not UTF-8, say).
  static AcpError io(std::string message);
  static AcpError json(std::string message);
  static AcpError protocol(std::string message);

  const Value& value() const { return value_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }

  // The display text, e.g. "Write timeout — agent stopped reading stdin (blocked for 30s)".
  std::string to_string() const;
  // The diagnostic form: the variant's name and its data, e.g. `Timeout(60s)`,
  // `AgentError { code: 123, message: "boom" }`, `AgentExited`.
  std::string debug() const;
  // The text of the wrapped error for `Io` and `Json`; nothing for the other variants.
  std::optional<std::string> cause() const;

 private:
  Value value_;
};

// Placeholders of sanitised agent error details.
inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::string_view kRedactedSensitiveDetail = "[REDACTED sensitive agent detail]";
// Longest detail text, and longest text inside a detail, in characters.
inline constexpr std::size_t kMaxAgentErrorDetailChars = 2048;
// The code of an agent error whose "code" is missing or unusable.
inline constexpr std::int64_t kDefaultAgentErrorCode = -32000;

// The `AgentError` for the "error" member of a JSON-RPC response: its integer code (or
// -32000), its "message" text (or, when there is none, the whole error value sanitised and
// written as compact JSON), followed by " — detail: " and the sanitised "data" when there is
// something to show.
AcpError agent_error_from_json(const nlohmann::json& error);

// The detail text of an error's "data": the sanitised value (a text as it is, anything else as
// compact JSON), cut to 2048 characters; nothing when that is empty, "{}" or "[]".
std::optional<std::string> sanitized_agent_error_detail(const nlohmann::json& data);

// The two steps of the detail's sanitising.
namespace sanitized_detail {

// Whether a member name denotes a secret: its ASCII letters and digits, lower-cased, contain
// "token", "secret", "password", "privatekey", "authorization", "authtag", "credential",
// "apikey" or "grantkey".
bool sensitive_key(std::string_view name);
// A copy with sensitive members replaced by "[REDACTED]", texts that carry credentials replaced
// by "[REDACTED sensitive agent detail]", other texts cut to 2048 characters with control
// characters (except tab and line feed) turned into blanks.
nlohmann::json sanitize_value(const nlohmann::json& value);

}  // namespace sanitized_detail

}  // namespace tavrel::acp
