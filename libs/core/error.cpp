/*
 * Renders a verification error as text: an id mismatch shows both hex ids, anything else is the
 * signature failure.
 */
#include "core/error.hpp"

namespace tavrel::core::error {

std::string VerificationError::to_string() const {
  if (const auto* bad_id = std::get_if<InvalidEventId>(&value)) {
    return "invalid event id: computed " + bad_id->computed + ", got " + bad_id->got;
  }
  return "invalid schnorr signature";
}

}  // namespace tavrel::core::error
