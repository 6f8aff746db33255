// Saved conversations: the harness's side of agent adapters that keep a channel's session
// history across processes in a session store directory shared with the harness.
//
// `Conversations` knows the agent's identity and the store directory. For every new channel
// session it describes the saved conversation the session belongs to (key, whether it must
// start fresh, the project-context scope it runs in, the time before which history does not
// count); it remembers which channels had their conversation reset until a session is created
// for them again, and `forget` deletes a reset conversation's saved history file. The harness
// never writes those files: the adapter does.
//
// Built once at start-up and shared (through a shared pointer) by the main loop and every turn
// task; only the reset set changes afterwards. That set sits behind a plain mutex held for one
// set operation, never across a wait or file I/O. Deletion failures are logged (target
// "pool::session") and otherwise ignored: the channel stays marked reset, so its next session
// still starts fresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "keelbrook_protocol/conversation.hpp"
#include "keelbrook_protocol/scope.hpp"

namespace tavrel::conversation {

inline constexpr std::string_view kSessionLogTarget = "pool::session";

// The project-context scope a new session runs in, as the turn runner knows it.
struct NoProjectContext {};
struct UnverifiedProjectContext {};
using SessionScope =
    std::variant<NoProjectContext, keelbrook::ContextScope, UnverifiedProjectContext>;

// The scope text of a session that uses project context without a verified scope.
inline constexpr std::string_view kUnverifiedScope = "unverified";

class Conversations {
 public:
  // `agent_env`: the (name, value) entries the configuration adds to agent processes; the last
  // entry of a name counts. Reads HOME, USERPROFILE and TAVREL_AGENT_SESSION_STORE from the
  // process environment first. Cannot fail.
  static Conversations from_environment(
      std::string agent_identity,
      const std::vector<std::pair<std::string, std::string>>& agent_env);

  Conversations(std::string agent_identity, std::optional<std::filesystem::path> store_dir);
  Conversations(const Conversations&) = delete;
  Conversations& operator=(const Conversations&) = delete;
  Conversations(Conversations&& other) noexcept;
  Conversations& operator=(Conversations&&) = delete;

  const std::string& agent_identity() const { return agent_identity_; }
  const std::optional<std::filesystem::path>& store_dir() const { return store_dir_; }

  // The saved conversation of a new session in `channel`. An unverified scope is always fresh;
  // otherwise the session is fresh while the channel is marked reset.
  keelbrook::conversation::ConversationMeta for_new_session(
      const base::Uuid& channel, const SessionScope& scope,
      std::optional<std::uint64_t> not_before) const;

  // A session was created for the channel: its reset mark goes.
  void session_created(const base::Uuid& channel) const;

  // Marks the channel reset and deletes its saved history file (when there is a store).
  void forget(const base::Uuid& channel) const;

  // Whether the channel is marked reset.
  bool is_reset(const base::Uuid& channel) const;

  // The saved history file of the channel's conversation, or none without a store.
  std::optional<std::filesystem::path> session_file(const base::Uuid& channel) const;

 private:
  std::string agent_identity_;
  std::optional<std::filesystem::path> store_dir_;
  mutable std::mutex mutex_;
  // Changed by the const operations above: the store is shared read-only by every turn and
  // synchronises itself.
  mutable std::unordered_set<base::Uuid> reset_channels_;
};

// The largest non-negative integer "created_at" among the elements of a JSON array; none for
// anything else or when no element has one.
std::optional<std::uint64_t> newest_created_at(const nlohmann::json& value);

}  // namespace tavrel::conversation
