/*
 * Turns login data into output for the login subcommands. extract_auth_methods copies the
 * handshake's method list, and bounded_user_code finds a user code in an elicitation message
 * through first_word and trim_to_code. emit_authenticate_event and authenticate_presenter write an
 * event either as one JSON line or as plain text. Both writers hold a StreamLock through the whole
 * write and flush, so one event's text reaches the stream without other writes on the same FILE
 * falling inside it.
 */
#include "authenticate.hpp"

#include <cerrno>
#include <system_error>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tavrel {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ASCII only: any byte of a multi-byte UTF-8 character is 0x80 or above and so fails this test.
bool is_code_char(char32_t c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The first run of characters after `text`'s leading white space that are not white space.
std::string_view first_word(std::string_view text) {
  text = base::trim_unicode_whitespace_start(text);
  std::size_t end = 0;
  while (end < text.size()) {
    char32_t c = 0;
    // A byte that does not decode (n of zero) is stepped over as one byte that is not white space,
    // so the loop always moves forward.
    const std::size_t n = base::decode_utf8_char(text, end, c);
    if (n != 0 && base::is_unicode_whitespace(c)) break;
    end += n == 0 ? 1 : n;
  }
  return text.substr(0, end);
}

// The word without the characters at either end that cannot be part of a code (multi-byte
// characters included, which are never code characters).
std::string_view trim_to_code(std::string_view word) {
  std::size_t begin = 0;
  while (begin < word.size() && !is_code_char(static_cast<unsigned char>(word[begin]))) ++begin;
  std::size_t end = word.size();
  while (end > begin && !is_code_char(static_cast<unsigned char>(word[end - 1]))) --end;
  return word.substr(begin, end - begin);
}

// ordered_json keeps insertion order, so "type" is always the first member of the line.
ordered_json event_object(const AuthenticateEvent& event) {
  ordered_json object;
  if (const auto* required = std::get_if<AuthorizationRequired>(&event)) {
    object["type"] = "authorizationRequired";
    object["url"] = required->url;
    if (required->user_code) object["userCode"] = *required->user_code;
  } else {
    object["type"] = "progress";
    object["message"] = std::get<LoginProgress>(event).message;
  }
  return object;
}

// Reads errno at the moment of the call, so it must come right after the failing stream call.
acp::AcpError io_error_now() {
  return acp::AcpError::io(std::error_code(errno, std::generic_category()));
}

// Holds a stream's lock, so that what is written meanwhile comes out in one piece.
class StreamLock {
 public:
  explicit StreamLock(std::FILE* out) : out_(out) { ::flockfile(out_); }
  ~StreamLock() { ::funlockfile(out_); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  std::FILE* out_;
};

bool write_all(std::FILE* out, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

}  // namespace

std::vector<json> extract_auth_methods(const json& initialize_result) {
  if (!initialize_result.is_object()) return {};
  auto methods = initialize_result.find("authMethods");
  if (methods == initialize_result.end() || !methods->is_array()) return {};
  return std::vector<json>(methods->begin(), methods->end());
}

std::optional<std::string> bounded_user_code(const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  // ASCII lower-casing keeps every byte offset, so a place found in the copy is a place in the
  // message.
  const std::string lower = base::ascii_lowercase(*message);
  std::string_view marker = "enter this code:";
  // "enter this code:" wins even when an "enter code:" comes after it; the shorter marker is
  // searched only when the longer one is missing.
  std::size_t at = lower.rfind(marker);
  if (at == std::string::npos) {
    marker = "enter code:";
    at = lower.rfind(marker);
  }
  if (at == std::string::npos) return std::nullopt;
  // For example, "Enter code: AB-12." gives the first word "AB-12.", which trims to "AB-12", five
  // bytes and so within the bounds.
  const std::string_view code =
      trim_to_code(first_word(std::string_view(*message).substr(at + marker.size())));
  if (code.size() < kMinUserCodeBytes || code.size() > kMaxUserCodeBytes) return std::nullopt;
  // Trimming cleans only the ends, so a character inside the code such as "/" in "AB/12" still
  // rejects it here.
  for (char c : code) {
    if (!is_code_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(code);
}

expected<void, acp::AcpError> emit_authenticate_event(const AuthenticateEvent& event,
                                                      std::FILE* out) {
  std::string text;
  try {
    // Encoding happens before the lock is taken, so a failed dump never holds the stream. dump
    // throws on text that is not valid UTF-8.
    text = event_object(event).dump();
  } catch (const ordered_json::exception&) {
    return unexpected(acp::AcpError::protocol("could not encode authentication event"));
  }
  // The lock is held through the text, the newline and the flush, so the whole line comes out in
  // one piece.
  StreamLock lock(out);
  if (!write_all(out, text)) {
    return unexpected(acp::AcpError::protocol("could not encode authentication event"));
  }
  if (std::fputc('\n', out) == EOF || std::fflush(out) != 0) return unexpected(io_error_now());
  return {};
}

acp::LoginPresenter authenticate_presenter(bool json_events, std::FILE* out) {
  // Captures the flag and stream by value, so the presenter can outlive this call's arguments.
  return [json_events, out](
             const std::string& url,
             const std::optional<std::string>& user_code) -> expected<void, acp::AcpError> {
    if (json_events) return emit_authenticate_event(AuthorizationRequired{url, user_code}, out);
    // The plain lines are built first and written in a single call under the lock.
    std::string text = "Open " + url;
    if (user_code) text += "\nEnter code " + *user_code;
    text += "\n";
    StreamLock lock(out);
    if (!write_all(out, text) || std::fflush(out) != 0) return unexpected(io_error_now());
    return expected<void, acp::AcpError>{};
  };
}

}  // namespace tavrel
