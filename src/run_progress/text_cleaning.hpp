// The cleaning every text of run progress passes through before it is stored or shown: step
// labels and details, plan titles, questions, summaries, titles, names, links and ids. It removes
// invisible and control characters, redacts credentials (secret_detection.hpp), drops long Nostr
// entity ids, validates links and cuts texts to a length in characters.
//
// Pure functions of their input: they never fail (an unusable text gives an empty or absent
// result), never throw, and always return valid UTF-8 (invalid input bytes read as U+FFFD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "run_progress/records.hpp"

namespace tavrel::run_progress {

// Maximum length of a step detail and of a link label, in characters.
inline constexpr std::size_t kDetailMaxChars = 80;
inline constexpr std::size_t kLinkLabelMaxChars = 60;
// Longest link URL kept, in characters (after redaction).
inline constexpr std::size_t kLinkUrlMaxChars = 300;

// `text` when it has at most `max_chars` characters; otherwise its first `max_chars` - 1
// characters, trailing white space removed, followed by "…".
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// The text made safe to show, word by word: invisible characters removed, control characters and
// line separators read as blanks, runs of white space joined into one blank, Nostr entity ids
// dropped, URLs redacted, credentials (after "Bearer", after a sensitive "key:" or "--key", as a
// key's value, or a whole word that looks like one) replaced by "[redacted]"; then cut to
// `max_chars` characters when a limit is given.
std::string clean_text(std::string_view text, std::optional<std::size_t> max_chars);

// A short detail (a file or directory name) from the first word of `text`: its last path
// component, unquoted and cleaned to 80 characters. None for a URL, a text with an at sign, an
// empty result or one that held a secret.
std::optional<std::string> clean_detail(std::string_view text);

// `text` without surrounding white space when that is 1 to 64 ASCII letters, digits, "_" and "-".
std::optional<std::string> plain_id(std::string_view text);

// A validated link: an absolute http or https URL with a host, redacted, at most 300 characters.
// Its kind is `kind_hint` when that names a link kind (any letter case), otherwise inferred from
// the URL (a pull or merge request path, a preview host, or "other"); its label is `label`
// cleaned to 60 characters, none when that is empty.
std::optional<Link> clean_link(std::optional<std::string_view> kind_hint, std::string_view url,
                               std::optional<std::string_view> label);

struct PullRequest {
  std::uint64_t number = 0;
  Link link;
};

namespace pull_request_in {

// A pull request described by a JSON object: a non-negative integer "number" and a "url" (or,
// without one, "html_url") text that makes a pull-request link. None otherwise.
std::optional<PullRequest> from_object(const nlohmann::json& object);

// The pull request a finished tool call reports in its update: its "rawOutput" read by
// from_object, or else the first of at most 16 JSON objects embedded in the texts of its
// "content" list (joined by line breaks) that from_object accepts.
std::optional<PullRequest> from_tool_update(const nlohmann::json& update);

}  // namespace pull_request_in

}  // namespace tavrel::run_progress
