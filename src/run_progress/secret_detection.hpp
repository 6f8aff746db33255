// Secret detection for everything the harness shows outside the agent's own conversation: run
// progress, step labels, the run journal, and the redacted copies of lines sent to agents.
//
// Pure functions of their input; they never fail and may run on any thread.
#pragma once

#include <string_view>

namespace tavrel::run_progress {

// Whether a key name denotes a secret: after leading "-" and "$" are dropped, ASCII letters
// lower-cased and "-" read as "_", the name contains one of the credential words ("token",
// "secret", "password", "auth", "private", "session", "nsec", ...), or is "key" or "sig", or,
// longer than three characters, ends with "_key" or "_sig". So GITHUB_TOKEN, --api-key,
// X-Session-Id and private_key are sensitive; user, keys and keyboard are not.
bool is_sensitive_key(std::string_view key);

}  // namespace tavrel::run_progress
