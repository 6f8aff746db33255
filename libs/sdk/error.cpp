/*
 * Turns an SdkError into its fixed English text by visiting the variant with one overload per
 * alternative.
 */
#include "sdk/error.hpp"

namespace tavrel::sdk {

std::string SdkError::to_string() const {
  struct Render {
    std::string operator()(const ContentTooLarge& e) const {
      return "content exceeds maximum size of " + std::to_string(e.max) + " bytes (got " +
             std::to_string(e.got) + ")";
    }
    std::string operator()(const InvalidTag& e) const { return "invalid tag: " + e.message; }
    // The limits 64 and 50 in these texts are written out here, not read from the builder
    // constants.
    std::string operator()(const EmojiTooLong&) const {
      return "emoji exceeds maximum length of 64 characters";
    }
    std::string operator()(const TooManyMentions&) const { return "too many mentions (max 50)"; }
    std::string operator()(const InvalidInput& e) const { return "invalid input: " + e.message; }
  };
  return std::visit(Render{}, value);
}

}  // namespace tavrel::sdk
