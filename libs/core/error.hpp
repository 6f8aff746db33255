// The error of event verification, with its fixed texts.
#pragma once

#include <string>
#include <variant>

namespace tavrel::core::error {

struct VerificationError {
  struct InvalidSignature {};
  // Both ids as 64 lower-case hex characters: the recomputed one, then the one carried.
  struct InvalidEventId {
    std::string computed;
    std::string got;
  };
  std::variant<InvalidSignature, InvalidEventId> value;

  // "invalid schnorr signature" or "invalid event id: computed {}, got {}".
  std::string to_string() const;
};

}  // namespace tavrel::core::error
