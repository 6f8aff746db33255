/*
 * Turns raw run-progress text into text that can be shown, and reads pull requests out of tool
 * updates. words_of splits the input into words. state_after derives a WordState from each word as
 * written, and piece_of rewrites the next word under that state. clean_text joins the surviving
 * pieces with single blanks, then truncate_chars cuts the result. clean_detail, clean_link and
 * plain_id build shorter values on top of clean_text and the URL parser. pull_request_in looks in
 * a tool update's rawOutput, or in JSON objects found by brace matching inside its content texts,
 * and keeps only links inferred as Pr.
 */
#include "run_progress/text_cleaning.hpp"

#include <array>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "config/url.hpp"
#include "run_progress/secret_detection.hpp"

namespace tavrel::run_progress {
namespace {

// Written in place of a secret. clean_detail rejects any result containing it, and piece_of
// recognises it without its last byte so it is not redacted twice.
constexpr std::string_view kRedacted = "[redacted]";

// These code points are removed without splitting a word, so a word with one inside is judged as
// the joined word.
bool invisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// Used only by words_of. first_word leaves these characters inside the word for clean_text to
// blank later.
bool blank_like(char32_t c) { return base::is_control_char(c) || c == 0x2028 || c == 0x2029; }

// Invalid bytes become replacement characters, so both decoding loops below only ever see valid
// UTF-8.
std::string valid_utf8(std::string_view text) {
  return base::is_valid_utf8(text) ? std::string(text) : base::sanitize_utf8(text);
}

// The words of `text` after the character pass: invisible characters removed, control
// characters and line separators read as blanks, split at Unicode white space.
std::vector<std::string> words_of(std::string_view text) {
  const std::string valid = valid_utf8(text);
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < valid.size();) {
    char32_t c = 0;
    // The loop advances by the decoded length, so a multi-byte character is appended whole.
    const std::size_t length = base::decode_utf8_char(valid, i, c);
    if (invisible(c)) {
      i += length;
      continue;
    }
    if (blank_like(c) || base::is_unicode_whitespace(c)) {
      // A word is pushed only when it has content, so runs of blanks produce no empty words.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(valid, i, length);
    }
    i += length;
  }
  // Flushes the last word, which has no blank after it.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The first word of `text` as written, split at Unicode white space only: its control and
// invisible characters are left for `clean_text` to handle.
std::string first_word(std::string_view text) {
  const std::string valid = valid_utf8(text);
  std::string word;
  for (std::size_t i = 0; i < valid.size();) {
    char32_t c = 0;
    const std::size_t length = base::decode_utf8_char(valid, i, c);
    if (base::is_unicode_whitespace(c)) {
      // Leading white space is skipped. The first blank after some content ends the word.
      if (!word.empty()) break;
    } else {
      word.append(valid, i, length);
    }
    i += length;
  }
  return word;
}

bool has_ascii_digit(std::string_view word) {
  for (char c : word) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

// Quotes and brackets are peeled off so that the core judged as a URL, key=value or secret
// excludes them. The closing set also takes sentence punctuation but not '.', so in "x." the dot
// stays in the core.
bool opening(char c) {
  return c == '"' || c == '\'' || c == '`' || c == '(' || c == '[' || c == '{' || c == '<';
}
bool closing(char c) {
  return c == '"' || c == '\'' || c == '`' || c == ')' || c == ']' || c == '}' || c == '>' ||
         c == ',' || c == ';' || c == '!' || c == '?';
}

// The prefix test runs on a lower-cased copy after an optional "nostr:" is removed. The rest must
// be at least 20 bytes: "npub1" followed by 15 characters passes, and with 14 it does not.
bool nostr_entity(std::string_view core) {
  std::string lowered = base::ascii_lowercase(core);
  std::string_view id = lowered;
  if (id.starts_with("nostr:")) id.remove_prefix(6);
  if (id.size() < 20) return false;
  for (std::string_view hrp : {"npub1", "nprofile1", "nevent1", "note1", "naddr1"}) {
    if (id.starts_with(hrp)) return true;
  }
  return false;
}

// Plain judges a word alone. AfterScheme follows "basic" or "bearer". AfterKey follows a sensitive
// key written as "key:", "key=" or "--key".
enum class WordState { Plain, AfterScheme, AfterKey };

// The state the next word is judged in, from this word as it was written.
WordState state_after(std::string_view word) {
  const std::string lowered = base::ascii_lowercase(word);
  std::string_view w = lowered;
  std::string_view stripped = w;
  while (stripped.ends_with(':')) stripped.remove_suffix(1);
  // Trailing colons are stripped only for this test, so "Bearer:" and "bearer::" both count as a
  // scheme.
  if (stripped == "basic" || stripped == "bearer") return WordState::AfterScheme;
  auto key_state = [](std::string_view key) {
    return !key.empty() && is_sensitive_key(key) ? WordState::AfterKey : WordState::Plain;
  };
  // A bare "--" gives an empty key, which stays Plain.
  if (w.starts_with("--")) return key_state(w.substr(2));
  // Only one trailing '=' or ':' is removed, so "key::" asks is_sensitive_key about "key:".
  if (w.ends_with('=') || w.ends_with(':')) return key_state(w.substr(0, w.size() - 1));
  return WordState::Plain;
}

// The piece a word becomes, or none when it is dropped.
std::optional<std::string> piece_of(std::string_view word, WordState state) {
  const std::size_t chars = base::utf8_char_count(word);
  // After a scheme, a word of 8 or more characters is redacted if it has a digit, an ASCII capital
  // past its first character, or one of + / - = _. "abcdefgh" and "Abcdefgh" stay; "abcdEfgh"
  // becomes [redacted].
  if (state == WordState::AfterScheme && chars >= 8) {
    bool telling = has_ascii_digit(word);
    for (std::size_t i = 0; i < word.size() && !telling; ++i) {
      const char c = word[i];
      telling = (i > 0 && c >= 'A' && c <= 'Z') || c == '+' || c == '/' || c == '-' || c == '=' ||
                c == '_';
    }
    if (telling) return std::string(kRedacted);
  }
  // After a sensitive key, a value is redacted at 12 or more characters, or at 6 to 11 when it
  // holds a digit: "hunter" stays and "hunter2" goes. These early returns replace the whole word,
  // quotes included.
  if (state == WordState::AfterKey && chars >= 6 && (chars >= 12 || has_ascii_digit(word))) {
    return std::string(kRedacted);
  }

  std::size_t begin = 0;
  while (begin < word.size() && opening(word[begin])) ++begin;
  std::size_t end = word.size();
  while (end > begin && closing(word[end - 1])) --end;
  // Reached when the word is only punctuation, as in "()": begin stops at 1 and end falls back to
  // 1. Such a word is kept as written.
  if (begin == end) return std::string(word);
  const std::string_view prefix = word.substr(0, begin);
  const std::string_view core = word.substr(begin, end - begin);
  const std::string_view suffix = word.substr(end);
  auto wrap = [&](std::string_view middle) {
    std::string out;
    out.reserve(prefix.size() + middle.size() + suffix.size());
    out.append(prefix).append(middle).append(suffix);
    return out;
  };

  // The whole word, brackets included, is dropped, and clean_text then adds no blank for it.
  if (nostr_entity(core)) return std::nullopt;
  if (core.find("://") != std::string_view::npos) {
    if (auto url = config::parse_url(core)) return wrap(redact_url(core, *url));
    // A core with "://" that does not parse is kept, unless it contains '@', in which case it
    // becomes "[link]".
    return wrap(core.find('@') != std::string_view::npos ? "[link]" : core);
  }
  const std::size_t separator = core.find_first_of(":=");
  // A separator at the end ("key=") leaves no value, so the core falls through to the whole-core
  // secret test.
  if (separator != std::string_view::npos && separator + 1 < core.size()) {
    const std::string_view key = core.substr(0, separator);
    const std::string_view value = core.substr(separator + 1);
    // A value replaced before ("token=[redacted]") has its closing bracket read as trailing
    // punctuation; replacing it again would add one more bracket on every cleaning.
    if (value == kRedacted.substr(0, kRedacted.size() - 1) && suffix.starts_with(']')) {
      return std::string(word);
    }
    // The key and its own separator are kept and only the value is replaced, giving for example
    // "key=[redacted]" inside the original quotes.
    if (is_sensitive_key(key) || looks_like_secret(value)) {
      std::string middle(key);
      middle += core[separator];
      middle += kRedacted;
      return wrap(middle);
    }
  }
  if (looks_like_secret(core)) return wrap(kRedacted);
  return std::string(word);
}

// Strips any of `chars` from both ends. Empty or fully strippable text gives an empty view.
std::string_view trim_any(std::string_view text, std::string_view chars) {
  const std::size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

bool all_ascii_digits(std::string_view text) {
  // Empty is false, so "pull" followed by an empty segment is not read as a PR.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Application domains of the preview hosting services (Vercel, Cloudflare Pages, Netlify,
// ngrok).
constexpr std::array<std::string_view, 4> kPreviewDomains = {".vercel.app", ".pages.dev",
                                                             ".netlify.app", ".ngrok.app"};

LinkKind inferred_kind(std::string_view url_text) {
  auto url = config::parse_url(url_text);
  if (!url) return LinkKind::Other;
  if (!url->opaque_path) {
    const auto& segments = url->segments;
    // For example, segments "o", "r", "pull", "42" give Pr. Opaque-path URLs skip the segment
    // scan.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      const std::string& s = segments[i];
      if ((s == "pull" || s == "merge_requests" || s == "pull-requests") &&
          all_ascii_digits(segments[i + 1])) {
        return LinkKind::Pr;
      }
    }
  }
  // A host suffix from kPreviewDomains, or any "preview" in the host, gives Preview. Deploy and
  // Doc are never inferred here.
  const std::string host = base::ascii_lowercase(url->host.value_or(""));
  for (std::string_view domain : kPreviewDomains) {
    if (host.ends_with(domain)) return LinkKind::Preview;
  }
  return host.find("preview") != std::string::npos ? LinkKind::Preview : LinkKind::Other;
}

std::optional<LinkKind> kind_named(std::string_view hint) {
  // An unknown hint gives none, and clean_link then infers the kind from the URL.
  const std::string name = base::ascii_lowercase(base::trim_unicode_whitespace(hint));
  if (name == "pr") return LinkKind::Pr;
  if (name == "preview") return LinkKind::Preview;
  if (name == "deploy") return LinkKind::Deploy;
  if (name == "doc") return LinkKind::Doc;
  if (name == "other") return LinkKind::Other;
  return std::nullopt;
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  // Invalid bytes are read as U+FFFD first, so that they count as characters and never reach
  // the result as they are.
  if (!base::is_valid_utf8(text)) return truncate_chars(base::sanitize_utf8(text), max_chars);
  if (base::utf8_char_count(text) <= max_chars) return std::string(text);
  // A zero limit gives an empty result rather than a lone ellipsis.
  if (max_chars == 0) return {};
  // One character is kept back for the ellipsis, and white space before the cut is trimmed: "ab
  // cd" with limit 4 cuts to "ab " and gives "ab…".
  std::string out(base::trim_unicode_whitespace_end(base::truncate_utf8_chars(text, max_chars - 1)));
  out += "\u2026";
  return out;
}

std::string clean_text(std::string_view text, std::optional<std::size_t> max_chars) {
  std::string joined;
  WordState state = WordState::Plain;
  for (const std::string& word : words_of(text)) {
    if (auto piece = piece_of(word, state)) {
      // A dropped word adds no blank, so the blanks stay single.
      if (!joined.empty()) joined += ' ';
      joined += *piece;
    }
    // The state comes from the original word even when its piece was redacted or dropped.
    state = state_after(word);
  }
  // The limit counts characters of the cleaned text, including any "[redacted]".
  return max_chars ? truncate_chars(joined, *max_chars) : joined;
}

std::optional<std::string> clean_detail(std::string_view text) {
  const std::string first = first_word(text);
  if (first.empty()) return std::nullopt;
  std::string_view word = first;
  // A URL is rejected here, before path trimming could cut it down to a bare name.
  if (word.find("://") != std::string_view::npos) return std::nullopt;
  while (!word.empty() && (word.back() == '/' || word.back() == '\\')) word.remove_suffix(1);
  if (const std::size_t last = word.find_last_of("/\\"); last != std::string_view::npos) {
    word.remove_prefix(last + 1);
  }
  word = trim_any(word, "\"'`");
  // Checked again because the quotes trimmed away could have hidden "://" or '@' at the edges.
  if (word.empty() || word.find("://") != std::string_view::npos ||
      word.find('@') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string cleaned = clean_text(word, kDetailMaxChars);
  // Any redaction rejects the whole detail rather than showing the placeholder.
  if (cleaned.empty() || cleaned.find(kRedacted) != std::string::npos) return std::nullopt;
  return cleaned;
}

std::optional<std::string> plain_id(std::string_view text) {
  const std::string_view id = base::trim_unicode_whitespace(text);
  // The limit is in bytes, which equal characters here because only ASCII passes the check below.
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(id);
}

std::optional<Link> clean_link(std::optional<std::string_view> kind_hint, std::string_view url,
                               std::optional<std::string_view> label) {
  const std::string_view trimmed = base::trim_unicode_whitespace(url);
  auto parsed = config::parse_url(trimmed);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
      parsed->host->empty()) {
    return std::nullopt;
  }
  Link link;
  // Redaction runs before the length check, so the 300-character limit applies to the stored URL.
  // An over-long URL rejects the link instead of being cut.
  link.url = redact_url(trimmed, *parsed);
  if (base::utf8_char_count(link.url) > kLinkUrlMaxChars) return std::nullopt;
  std::optional<LinkKind> kind = kind_hint ? kind_named(*kind_hint) : std::nullopt;
  link.kind = kind ? *kind : inferred_kind(link.url);
  if (label) {
    std::string cleaned = clean_text(*label, kLinkLabelMaxChars);
    // A label that cleans to empty leaves link.label unset.
    if (!cleaned.empty()) link.label = std::move(cleaned);
  }
  return link;
}

namespace pull_request_in {

std::optional<PullRequest> from_object(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto number = object.find("number");
  if (number == object.end()) return std::nullopt;
  PullRequest pr;
  // Unsigned and non-negative signed JSON integers are accepted. Floats, strings and negative
  // numbers reject the object.
  if (number->is_number_unsigned()) {
    pr.number = number->get<std::uint64_t>();
  } else if (number->is_number_integer() && number->get<std::int64_t>() >= 0) {
    pr.number = static_cast<std::uint64_t>(number->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  auto url = object.find("url");
  // "html_url" is tried only when "url" is absent, not when "url" is present but is not a string.
  if (url == object.end()) url = object.find("html_url");
  if (url == object.end() || !url->is_string()) return std::nullopt;
  auto link = clean_link(std::nullopt, url->get_ref<const std::string&>(), std::nullopt);
  // clean_link gets no hint, so the kind comes only from the URL path or host.
  if (!link || link->kind != LinkKind::Pr) return std::nullopt;
  pr.link = std::move(*link);
  return pr;
}

namespace {

// Embedded objects tried at most, in order.
constexpr std::size_t kMaxEmbeddedObjects = 16;

// The length of the JSON object that starts at `text[0]` ("{"), found by matching braces outside
// strings; none when the text ends first.
std::optional<std::size_t> object_length(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Brackets share one depth counter with braces, so mismatched kinds still balance. The
      // strict parse afterwards rejects such text.
      ++depth;
    } else if (c == '}' || c == ']') {
      // The span ends when the depth returns to zero: "{\"a\":[1]}x" gives 9. A closer met at
      // depth 0 ends the span right there.
      if (depth == 0 || --depth == 0) return i + 1;
    }
  }
  // An object cut off by the end of the text gives none.
  return std::nullopt;
}

std::string content_text(const nlohmann::json& update) {
  std::string joined;
  const auto content = update.find("content");
  if (content == update.end() || !content->is_array()) return joined;
  bool first = true;
  for (const auto& element : *content) {
    if (!element.is_object()) continue;
    const nlohmann::json* text = nullptr;
    // A nested "content" object's "text" takes precedence. If that field exists but is not a
    // string, the element is skipped without trying its own "text".
    if (auto inner = element.find("content"); inner != element.end() && inner->is_object()) {
      if (auto t = inner->find("text"); t != inner->end()) text = &*t;
    }
    if (!text) {
      if (auto t = element.find("text"); t != element.end()) text = &*t;
    }
    if (!text || !text->is_string()) continue;
    if (!first) joined += '\n';
    joined += text->get_ref<const std::string&>();
    first = false;
  }
  return joined;
}

}  // namespace

std::optional<PullRequest> from_tool_update(const nlohmann::json& update) {
  if (!update.is_object()) return std::nullopt;
  if (auto raw = update.find("rawOutput"); raw != update.end()) {
    // rawOutput wins whenever from_object accepts it; otherwise the content texts are searched.
    if (auto found = from_object(*raw)) return found;
  }
  const std::string text = content_text(update);
  std::size_t tried = 0;
  // Every '{' counts toward the 16 tries, including those inside an earlier candidate and those
  // that fail to parse, so the work stays bounded on large outputs.
  for (std::size_t at = text.find('{'); at != std::string::npos && tried < kMaxEmbeddedObjects;
       at = text.find('{', at + 1), ++tried) {
    const std::string_view rest = std::string_view(text).substr(at);
    const auto length = object_length(rest);
    if (!length) continue;
    auto value = base::parse_json_strict(rest.substr(0, *length));
    if (!value) continue;
    if (auto found = from_object(*value)) return found;
  }
  return std::nullopt;
}

}  // namespace pull_request_in

}  // namespace tavrel::run_progress
