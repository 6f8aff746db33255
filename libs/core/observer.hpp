// Sealed observer payloads: any JSON record sealed with NIP-44 version 2 from the agent's key to
// one recipient, and opened from a received event whose author is the sender.
//
// Contract: plaintexts are compact JSON of at most 65535 bytes; every plaintext buffer (on
// success and on every failure) is overwritten before it is released. The content test is a
// length test only (132 to 87472 bytes) and runs before any decryption work. Pure apart from
// the random nonce; safe on any thread; logs nothing.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"

namespace tavrel::core::observer {

inline constexpr std::size_t kMaxPlaintextBytes = 65535;

struct ObserverPayloadError {
  struct Nip44 {
    std::string message;
  };  // "NIP-44 error: {}"
  struct Json {
    std::string message;
  };  // "JSON error: {}"
  struct CiphertextLength {
    std::size_t length;
  };  // "invalid NIP-44 ciphertext length: {}"
  struct PlaintextTooLarge {
    std::size_t max;
    std::size_t got;
  };  // "observer plaintext exceeds {} bytes (got {})"
  struct InvalidField {
    std::string message;
  };  // "invalid payload field: {}"
  std::variant<Nip44, Json, CiphertextLength, PlaintextTooLarge, InvalidField> value;

  std::string to_string() const;
};

// True when the content's length in bytes lies in 132 ..= 87472.
bool content_looks_like_nip44(std::string_view content);

// Seals the record's compact JSON text for the recipient; the result is the base64 payload.
expected<std::string, ObserverPayloadError> encrypt_observer_payload(
    const nostr::Keys& agent_keys, const nostr::PublicKey& recipient,
    const nlohmann::ordered_json& record);
expected<std::string, ObserverPayloadError> encrypt_observer_payload(
    const nostr::Keys& agent_keys, const nostr::PublicKey& recipient, const nlohmann::json& record);

// Opens a received event sealed for the agent by its author; the plaintext as a JSON value.
// The author field is taken as the sender: callers check the event's signature first.
expected<nlohmann::json, ObserverPayloadError> decrypt_observer_payload(
    const nostr::Keys& agent_keys, const nostr::Event& event);

}  // namespace tavrel::core::observer
