/*
 * Builds conversation names from their parts: the key joins a fixed prefix, the identity, the
 * channel and an optional third part with colons, the session file name hashes that key, and the
 * store directory comes from the setting or else from the home directory. Nothing here touches the
 * file system.
 */
#include "keelbrook_protocol/conversation.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "nostr/hash.hpp"

namespace tavrel::keelbrook::conversation {

namespace {
constexpr std::string_view kKeyPrefix = "tavrel:v1:";
constexpr std::string_view kSessionFileSuffix = ".json";
constexpr std::string_view kDefaultStoreUnderHome = ".tavrel/sessions";
}  // namespace

std::string conversation_key(std::string_view identity, const base::Uuid& channel,
                             std::optional<std::string_view> third) {
  std::string key(kKeyPrefix);
  key += identity;
  key += ':';
  key += channel.to_string();
  // A present but empty third part still adds a colon, so its key differs from the key with no
  // third part.
  if (third) {
    key += ':';
    key += *third;
  }
  return key;
}

std::string session_file_name(std::string_view key) {
  auto digest = nostr::sha256(key);
  return base::to_hex(digest) + std::string(kSessionFileSuffix);
}

std::optional<std::filesystem::path> session_store_dir(std::optional<std::string_view> setting,
                                                       std::optional<std::filesystem::path> home) {
  std::string_view trimmed = setting ? base::trim_unicode_whitespace(*setting) : std::string_view{};
  if (trimmed.empty()) {
    if (home && home->is_absolute()) return *home / std::string(kDefaultStoreUnderHome);
    return std::nullopt;
  }
  // Only a leading slash counts as absolute here, and the trimmed text is used as given, with no
  // normalisation.
  if (trimmed.front() == '/') return std::filesystem::path(std::string(trimmed));
  return std::nullopt;
}

nlohmann::json ConversationMeta::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["key"] = key;
  if (fresh) out["fresh"] = true;
  if (scope) out["scope"] = *scope;
  if (not_before) out["notBefore"] = *not_before;
  return out;
}

}  // namespace tavrel::keelbrook::conversation
