/*
 * Builds display and diagnostic texts for `AcpError` and turns an agent's JSON-RPC error object
 * into an `AgentError` whose shown parts are sanitised. `agent_error_from_json` pulls out the
 * code, message and data. The data, and the whole error when there is no message, pass through
 * `sanitized_text`. That function calls `sanitize_value` to redact sensitive members and
 * credential-like texts, and `clean_detail_text` to blank control characters, then cuts the
 * written result to 2048 characters. `to_string` and `debug` visit the variant with one lambda per
 * alternative, so a new alternative needs a lambda in both.
 */
#include "acp/error.hpp"

#include <array>
#include <limits>

#include "base/ascii.hpp"
#include "base/debug_text.hpp"
#include "base/json.hpp"
#include "base/json_member.hpp"
#include "base/overloaded.hpp"
#include "base/time_text.hpp"
#include "base/utf8.hpp"

namespace tavrel::acp {

namespace {

using nlohmann::json;

// Shorthand for the compact duration text used in every timeout message.
std::string dur(std::chrono::nanoseconds d) { return base::duration_text(d); }

// Lower-case texts whose presence makes a whole detail text a credential carrier.
constexpr std::array<std::string_view, 8> kSensitiveTextMarkers = {
    "nsec1",          "tavrel_private_key", "tavrel_auth_tag", "tavrel_keelbrook_grant_token",
    "openai_api_key", "codex_api_key",      "authorization:",  "bearer "};

// Substrings searched in member names after reduction to lower-case letters and digits, so
// "api_key", "X-Api-Key" and "apiKey" all match "apikey".
constexpr std::array<std::string_view, 9> kSensitiveKeyWords = {
    "token",         "secret",  "password",   "privatekey", "authorization",
    "authtag",       "credential", "apikey", "grantkey"};

// The text cut to its first 2048 characters, with control characters other than tab and line
// feed written as blanks.
std::string clean_detail_text(std::string_view text) {
  // The text is cut first, then cleaned. Each replacement keeps the character count, and a
  // two-byte C1 control becomes one blank, so the output never exceeds 2048 characters.
  const std::string_view cut = base::truncate_utf8_chars(text, kMaxAgentErrorDetailChars);
  std::string out;
  out.reserve(cut.size());
  for (std::size_t i = 0; i < cut.size(); ++i) {
    const auto b = static_cast<unsigned char>(cut[i]);
    // C0 controls other than tab and line feed become a blank, carriage return included, so
    // "a\r\nb" becomes "a \nb".
    if (b < 0x20 && b != '\t' && b != '\n') {
      out.push_back(' ');
    } else if (b == 0x7f) {
      out.push_back(' ');
    } else if (b == 0xc2 && i + 1 < cut.size() && static_cast<unsigned char>(cut[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(cut[i + 1]) <= 0x9f) {
      out.push_back(' ');  // U+0080 .. U+009F
      ++i;
    } else {
      out.push_back(cut[i]);
    }
  }
  return out;
}

// A sanitised value as display text, cut to 2048 characters: a text as it is when
// `text_as_is`, anything else (and a text otherwise) as compact JSON.
std::string sanitized_text(const json& value, bool text_as_is) {
  // The final cut comes after writing, because the compact JSON of many short texts can exceed
  // 2048 characters even though each text was cut. Without `text_as_is`, a string shows in JSON
  // quotes.
  json clean = sanitized_detail::sanitize_value(value);
  std::string text = text_as_is && clean.is_string() ? clean.get<std::string>()
                                                     : base::dump_compact(clean);
  return std::string(base::truncate_utf8_chars(text, kMaxAgentErrorDetailChars));
}

}  // namespace

// The system error's own message becomes the text, so `to_string` and `cause` both show it.
AcpError AcpError::io(std::error_code code) { return AcpError(Io{code, code.message()}); }

// The error code stays value-initialised for failures that have none.
AcpError AcpError::io(std::string message) { return AcpError(Io{{}, std::move(message)}); }

AcpError AcpError::json(std::string message) { return AcpError(Json{std::move(message)}); }

AcpError AcpError::protocol(std::string message) {
  return AcpError(Protocol{std::move(message)});
}

// One fixed text per alternative; e.g. `AgentError{123, "boom"}` reads "Agent reported error (code
// 123): boom".
std::string AcpError::to_string() const {
  return std::visit(
      base::Overloaded{
          [](const Io& e) { return "IO error: " + e.message; },
          [](const Json& e) { return "JSON error: " + e.message; },
          [](const AgentExited&) { return std::string("Agent process exited unexpectedly"); },
          [](const IdleTimeout& e) {
            return "Idle timeout \u2014 no agent activity for " + dur(e.duration);
          },
          [](const HardTimeout& e) {
            return "Hard turn timeout exceeded (silence " + dur(e.silence) + ")";
          },
          [](const CancelDrainTimeout& e) {
            return "Agent did not stop within " + dur(e.duration) + " after cancellation";
          },
          [](const Timeout& e) {
            return "Request timeout \u2014 agent did not respond within " + dur(e.duration);
          },
          [](const WriteTimeout& e) {
            return "Write timeout \u2014 agent stopped reading stdin (blocked for " +
                   dur(e.duration) + ")";
          },
          [](const Protocol& e) { return "Protocol error: " + e.message; },
          [](const AgentError& e) {
            return "Agent reported error (code " + std::to_string(e.code) + "): " + e.message;
          },
          [](const BrokerError& e) {
            return "Keelbrook request failed (" + e.code + "): " + e.message;
          },
      },
      value_);
}

// Messages and broker codes pass through `debug_quoted`; durations and the numeric code are
// written without quoting.
std::string AcpError::debug() const {
  using base::debug_quoted;
  return std::visit(
      base::Overloaded{
          [](const Io& e) { return "Io(" + debug_quoted(e.message) + ")"; },
          [](const Json& e) { return "Json(" + debug_quoted(e.message) + ")"; },
          [](const AgentExited&) { return std::string("AgentExited"); },
          [](const IdleTimeout& e) { return "IdleTimeout(" + dur(e.duration) + ")"; },
          [](const HardTimeout& e) { return "HardTimeout { silence: " + dur(e.silence) + " }"; },
          [](const CancelDrainTimeout& e) { return "CancelDrainTimeout(" + dur(e.duration) + ")"; },
          [](const Timeout& e) { return "Timeout(" + dur(e.duration) + ")"; },
          [](const WriteTimeout& e) { return "WriteTimeout(" + dur(e.duration) + ")"; },
          [](const Protocol& e) { return "Protocol(" + debug_quoted(e.message) + ")"; },
          [](const AgentError& e) {
            return "AgentError { code: " + std::to_string(e.code) +
                   ", message: " + debug_quoted(e.message) + " }";
          },
          [](const BrokerError& e) {
            return "BrokerError { code: " + debug_quoted(e.code) +
                   ", message: " + debug_quoted(e.message) + " }";
          },
      },
      value_);
}

// `Protocol`, `AgentError` and `BrokerError` also carry messages but yield nothing here.
std::optional<std::string> AcpError::cause() const {
  if (const auto* e = get_if<Io>()) return e->message;
  if (const auto* e = get_if<Json>()) return e->message;
  return std::nullopt;
}

AcpError agent_error_from_json(const json& error) {
  // Starts at -32000 and keeps it when "code" is absent or `json_signed` yields nothing for it.
  std::int64_t code = kDefaultAgentErrorCode;
  std::optional<std::string> message;
  const json* data = nullptr;
  // A non-object error keeps the default code and has no message and no data, so its whole value
  // is sanitised and shown.
  if (error.is_object()) {
    if (auto it = error.find("code"); it != error.end()) {
      if (auto value = base::json_signed(*it)) code = *value;
    }
    // A non-string "message" counts as absent.
    if (auto it = error.find("message"); it != error.end() && it->is_string()) {
      message = it->get<std::string>();
    }
    // An explicit null "data" counts as absent.
    if (auto it = error.find("data"); it != error.end() && !it->is_null()) data = &*it;
  }
  // Without a "message" text the whole error value is shown as compact JSON (a text error in
  // quotes); it gets the same sanitising as the detail, since this text reaches logs and failure
  // notices in channels.
  std::string text = message ? std::move(*message) : sanitized_text(error, false);
  if (data != nullptr) {
    // The detail is appended only when its sanitised text is non-empty and not "{}" or "[]".
    if (auto detail = sanitized_agent_error_detail(*data)) {
      text += " \u2014 detail: ";
      text += *detail;
    }
  }
  return AcpError(AcpError::AgentError{code, std::move(text)});
}

std::optional<std::string> sanitized_agent_error_detail(const json& data) {
  std::string text = sanitized_text(data, true);
  // The comparison is on the written text, so a data string of exactly "{}" is dropped just like
  // an empty object.
  if (text.empty() || text == "{}" || text == "[]") return std::nullopt;
  return text;
}

namespace sanitized_detail {

// Matching is by substring of the reduced name, so "auth_token", "X-Secret-Header" and
// "tokens_used" all count; punctuation and non-ASCII bytes are dropped before matching.
bool sensitive_key(std::string_view name) {
  std::string reduced;
  reduced.reserve(name.size());
  for (char c : name) {
    const char lower = base::ascii_lower(c);
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) reduced.push_back(lower);
  }
  for (std::string_view word : kSensitiveKeyWords) {
    if (reduced.find(word) != std::string::npos) return true;
  }
  return false;
}

json sanitize_value(const json& value) {
  switch (value.type()) {
    case json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      const std::string lower = base::ascii_lowercase(text);
      // Any marker anywhere replaces the whole text, not only the matching part; "Authorization:
      // Bearer x" lower-cases to contain "authorization:" and becomes the placeholder.
      for (std::string_view marker : kSensitiveTextMarkers) {
        if (lower.find(marker) != std::string::npos) return std::string(kRedactedSensitiveDetail);
      }
      // Other texts are cut to 2048 characters and have control characters blanked.
      return clean_detail_text(text);
    }
    case json::value_t::array: {
      json out = json::array();
      for (const auto& element : value) out.push_back(sanitize_value(element));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        // A sensitive member's value is replaced whatever its type, objects and arrays included,
        // without looking inside; other members recurse. Keys are kept as they are.
        out[it.key()] =
            sensitive_key(it.key()) ? json(std::string(kRedacted)) : sanitize_value(it.value());
      }
      return out;
    }
    default:
      // Numbers, booleans and null are returned unchanged.
      return value;
  }
}

}  // namespace sanitized_detail

}  // namespace tavrel::acp
