// Dead-letter classification: whether a failed turn needs the person to act before it can
// succeed (pick a project, sign in again, change the model or the reasoning setting, wait for a
// usage limit), and the notice that tells them what to do. Such a batch is not retried: the turn
// completion posts the notice and drops it.
//
// A pure function of the turn's outcome: no state, no input or output, never throws.
#pragma once

#include <optional>
#include <string>

#include "acp/error.hpp"
#include "pool/agents/records.hpp"

namespace tavrel {

// The notice for an agent-client error that no retry can mend, or none. Only agent errors
// (judged by their message) and broker errors (judged by their exact code) can give one.
std::optional<std::string> dead_letter_notice(const acp::AcpError& error);

// The notice for a finished turn: an error outcome's notice as above, none for every other
// outcome.
std::optional<std::string> dead_letter_notice(const pool::PromptOutcome& outcome);

}  // namespace tavrel
