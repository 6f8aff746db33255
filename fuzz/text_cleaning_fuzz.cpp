// libFuzzer target for the text cleaning of run progress and the URL redaction under it. Any
// byte string is cleaned: the result is valid UTF-8 without control characters, within the
// length asked for, and cleaning it again changes nothing once it has been cleaned twice (a
// word's state is read from the word as written, so a URL whose redacted form ends in "=" can
// make the next word's state stricter on the second pass, never after). Any byte string that
// reads as an absolute URL is redacted: the result reads as a URL too, has no user info when it
// changed anything, and redacting it again changes nothing. Crashes, leaks, sanitizer reports,
// hangs and a broken property are findings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "config/url.hpp"
#include "run_progress/secret_detection.hpp"
#include "run_progress/text_cleaning.hpp"

namespace {

using tavrel::run_progress::clean_text;

#define CHECK(condition)                                          \
  do {                                                            \
    if (!(condition)) {                                           \
      std::fprintf(stderr, "broken property: %s\n", #condition); \
      std::abort();                                               \
    }                                                             \
  } while (false)

bool clean_chars(std::string_view text) {
  const auto chars = tavrel::base::decode_utf8(text);
  if (!chars) return false;
  for (char32_t c : *chars) {
    if (tavrel::base::is_control_char(c)) return false;
  }
  return true;
}

void check_cleaning(std::string_view text, std::size_t limit) {
  const std::string once = clean_text(text, std::nullopt);
  CHECK(clean_chars(once));
  const std::string twice = clean_text(once, std::nullopt);
  CHECK(clean_chars(twice));
  CHECK(clean_text(twice, std::nullopt) == twice);

  const std::string cut = clean_text(text, limit);
  CHECK(clean_chars(cut));
  CHECK(tavrel::base::utf8_char_count(cut) <= limit);
}

void check_redaction(std::string_view text) {
  auto url = tavrel::config::parse_url(text);
  if (!url) return;
  const std::string redacted = tavrel::run_progress::redact_url(text, *url);
  if (redacted == text) return;
  CHECK(tavrel::base::is_valid_utf8(redacted));
  auto again = tavrel::config::parse_url(redacted);
  CHECK(again.has_value());
  CHECK(again->username.empty() && again->password.empty());
  CHECK(tavrel::run_progress::redact_url(redacted, *again) == redacted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t limit = size == 0 ? 0 : data[0] % 128;
  check_cleaning(text, limit);
  check_redaction(text);
  return 0;
}
