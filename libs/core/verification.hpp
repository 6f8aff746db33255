// Checks an event's id and signature, in that order: a wrong id is reported without looking at
// the signature. Uses the process-wide read-only signature context; pure, safe on any thread,
// logs nothing (the caller decides what a failure means).
#pragma once

#include "base/expected.hpp"
#include "core/error.hpp"
#include "nostr/event.hpp"

namespace tavrel::core::verification {

expected<void, error::VerificationError> verify_event(const nostr::Event& event);

}  // namespace tavrel::core::verification
