// Secret detection for everything the harness shows outside the agent's own conversation: run
// progress, step labels, the run journal, and the redacted copies of lines sent to agents.
//
// Pure functions of their input; they never fail and may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "config/url.hpp"

namespace tavrel::run_progress {

// Whether a key name denotes a secret: after leading "-" and "$" are dropped, ASCII letters
// lower-cased and "-" read as "_", the name contains one of the credential words ("token",
// "secret", "password", "auth", "private", "session", "nsec", ...), or is "key" or "sig", or,
// longer than three characters, ends with "_key" or "_sig". So GITHUB_TOKEN, --api-key,
// X-Session-Id and private_key are sensitive; user, keys and keyboard are not.
bool is_sensitive_key(std::string_view key);

// Whether one word (no white space inside) looks like a credential: a published token form
// (GitHub, GitLab, Slack, model-provider and Stripe keys, AWS key ids, Google keys, a Nostr
// secret key, npm, PyPI, Hugging Face, DigitalOcean, a PEM block marker) at its usual length, a
// JSON Web Token, 32 or more hexadecimal digits, a long mixed-case word with digits, or a long
// word of one letter case in which digits make up between a fifth and four fifths. Words under
// eight characters never are. A 40-digit commit hash is; a UUID is not.
bool looks_like_secret(std::string_view word);

// `text` (already read as `url`) with its secrets gone: user name and password, the values of
// query pairs with a sensitive name or a secret-looking value (written as "redacted", the whole
// query written back form-urlencoded), a secret-looking fragment and secret-looking path segments
// ("redacted"). A URL with none of these comes back as `text`, byte for byte; one with any of them
// comes back serialised, without user info.
std::string redact_url(std::string_view text, const config::Url& url);

}  // namespace tavrel::run_progress
