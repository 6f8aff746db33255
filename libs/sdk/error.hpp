// The error of the event builders and of the owner-attestation wrappers, with its fixed texts.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

namespace tavrel::sdk {

struct SdkError {
  // "content exceeds maximum size of {max} bytes (got {got})"
  struct ContentTooLarge {
    std::size_t max;
    std::size_t got;
  };
  // "invalid tag: {}"
  struct InvalidTag {
    std::string message;
  };
  // "emoji exceeds maximum length of 64 characters"
  struct EmojiTooLong {};
  // "too many mentions (max 50)"
  struct TooManyMentions {};
  // "invalid input: {}"
  struct InvalidInput {
    std::string message;
  };
  std::variant<ContentTooLarge, InvalidTag, EmojiTooLong, TooManyMentions, InvalidInput> value;

  std::string to_string() const;
};

}  // namespace tavrel::sdk
