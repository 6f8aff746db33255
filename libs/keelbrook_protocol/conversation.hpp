// Naming shared with agent programs that keep a conversation's history across sessions: the
// conversation key, the saved session file's name, the session store directory, and the
// conversation metadata handed to an agent when a session opens. Pure: no I/O, no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"

namespace tavrel::keelbrook::conversation {

// "tavrel:v1:{identity}:{channel}" (channel hyphenated lower-case), with ":{third}" appended when
// a third part is given.
std::string conversation_key(std::string_view identity, const base::Uuid& channel,
                             std::optional<std::string_view> third = std::nullopt);

// Lower-case hex SHA-256 of the key's bytes followed by ".json": always 69 characters.
std::string session_file_name(std::string_view key);

// The directory saved conversations live in, or none (saved conversations off). A setting,
// trimmed of Unicode white space, is used only when it is an absolute path; an unset or blank
// setting falls back to "<home>/.tavrel/sessions" when the home directory is absolute; every
// other value (any relative text, "off", "0", ...) gives none.
std::optional<std::filesystem::path> session_store_dir(std::optional<std::string_view> setting,
                                                       std::optional<std::filesystem::path> home);

struct ConversationMeta {
  std::string key;
  bool fresh = false;  // the conversation was reset: start without the saved history
  std::optional<std::string> scope;
  std::optional<std::uint64_t> not_before;  // whole seconds since the Unix epoch

  // A JSON object: "key" always, "fresh" only when true, "scope" and "notBefore" when present.
  nlohmann::json to_json() const;
};

}  // namespace tavrel::keelbrook::conversation
