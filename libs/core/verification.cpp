/*
 * Verifies an event by recomputing its id and comparing it with the stated one. It then checks the
 * Schnorr signature over the id with the pubkey's x-only form, returning the first failure.
 */
#include "core/verification.hpp"

namespace tavrel::core::verification {

expected<void, error::VerificationError> verify_event(const nostr::Event& event) {
  const nostr::EventId computed = nostr::compute_event_id(event);
  if (computed != event.id) {
    return unexpected(error::VerificationError{
        error::VerificationError::InvalidEventId{computed.to_hex(), event.id.to_hex()}});
  }
  // A pubkey without an x-only form is reported as an invalid signature.
  auto xonly = event.pubkey.xonly();
  if (!xonly || !nostr::verify_schnorr(*xonly, event.id.bytes, event.sig)) {
    return unexpected(error::VerificationError{error::VerificationError::InvalidSignature{}});
  }
  return {};
}

}  // namespace tavrel::core::verification
