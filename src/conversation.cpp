/*
 * Keeps the saved-conversation bookkeeping. Settings come from the process environment before the
 * agent's configured entries, and the store directory is resolved from them once. Each new
 * session's metadata is derived from the agent identity, the channel, the scope and the shared
 * reset set, which mutex_ guards one operation at a time.
 */
#include "conversation.hpp"

#include <system_error>

#include "base/json_member.hpp"
#include "base/log.hpp"
#include "keelbrook_preflight/scope_tag.hpp"
#include "process_env.hpp"

namespace tavrel::conversation {
namespace {

namespace kc = keelbrook::conversation;

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// Scans every entry instead of stopping at the first match, so a later duplicate overrides an
// earlier one: [(A,1),(A,2)] gives "2".
std::optional<std::string> last_entry(const EnvEntries& entries, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [key, value] : entries) {
    if (key == name) found = value;
  }
  return found;
}

// The process variable, else the last agent environment entry of that name.
std::optional<std::string> setting(const EnvEntries& entries, std::string_view name) {
  // Any value the process gives wins; the agent entries are only consulted when it gives none.
  if (auto value = process_env::unicode_var(name)) return value;
  return last_entry(entries, name);
}

// HOME, then USERPROFILE, each from the process first. The first value found decides: an
// empty one gives no home directory.
std::optional<std::filesystem::path> home_directory(const EnvEntries& entries) {
  std::optional<std::string> home = setting(entries, "HOME");
  // USERPROFILE is only tried when HOME is absent, not when it is empty, so HOME set to "" yields
  // no home directory.
  if (!home) home = setting(entries, "USERPROFILE");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home);
}

}  // namespace

Conversations Conversations::from_environment(std::string agent_identity,
                                              const EnvEntries& agent_env) {
  auto store_setting = setting(agent_env, "TAVREL_AGENT_SESSION_STORE");
  std::optional<std::string_view> setting_view;
  // The view points into store_setting, which outlives the call below.
  if (store_setting) setting_view = *store_setting;
  return Conversations(std::move(agent_identity),
                       kc::session_store_dir(setting_view, home_directory(agent_env)));
}

Conversations::Conversations(std::string agent_identity,
                             std::optional<std::filesystem::path> store_dir)
    : agent_identity_(std::move(agent_identity)), store_dir_(std::move(store_dir)) {}

// The moved-from object's mutex is held while its reset set is taken; mutexes cannot move, so each
// object keeps its own.
Conversations::Conversations(Conversations&& other) noexcept
    : agent_identity_(std::move(other.agent_identity_)), store_dir_(std::move(other.store_dir_)) {
  std::lock_guard lock(other.mutex_);
  reset_channels_ = std::move(other.reset_channels_);
}

kc::ConversationMeta Conversations::for_new_session(const base::Uuid& channel,
                                                    const SessionScope& scope,
                                                    std::optional<std::uint64_t> not_before) const {
  std::optional<std::string> scope_text;
  if (const auto* verified = std::get_if<keelbrook::ContextScope>(&scope)) {
    scope_text = keelbrook_preflight::conversation_scope_tag(*verified);
    // A verified scope that yields no tag is treated as unverified, which forces a fresh session.
    if (!scope_text) scope_text = std::string(kUnverifiedScope);
  } else if (std::holds_alternative<UnverifiedProjectContext>(scope)) {
    scope_text = std::string(kUnverifiedScope);
  }

  kc::ConversationMeta meta;
  meta.key = kc::conversation_key(agent_identity_, channel);
  // NoProjectContext leaves scope_text empty, so only the reset mark can make such a session
  // fresh.
  meta.fresh = scope_text == kUnverifiedScope || is_reset(channel);
  meta.scope = std::move(scope_text);
  meta.not_before = not_before;
  return meta;
}

void Conversations::session_created(const base::Uuid& channel) const {
  std::lock_guard lock(mutex_);
  reset_channels_.erase(channel);
}

bool Conversations::is_reset(const base::Uuid& channel) const {
  std::lock_guard lock(mutex_);
  return reset_channels_.contains(channel);
}

std::optional<std::filesystem::path> Conversations::session_file(const base::Uuid& channel) const {
  if (!store_dir_) return std::nullopt;
  // Built from the same conversation key as for_new_session, so both name the same conversation.
  return *store_dir_ / kc::session_file_name(kc::conversation_key(agent_identity_, channel));
}

void Conversations::forget(const base::Uuid& channel) const {
  {
    std::lock_guard lock(mutex_);
    // Scoped so the lock is released before the filesystem call below.
    reset_channels_.insert(channel);
  }
  auto file = session_file(channel);
  if (!file) return;
  std::error_code error;
  const bool removed = std::filesystem::remove(*file, error);
  const std::string channel_id = channel.to_string();
  if (removed) {
    LOG_INFO(kSessionLogTarget, "conversation reset on purpose — removed its saved history",
             {"channel_id", channel_id});
  } else if (error && error != std::errc::no_such_file_or_directory) {
    LOG_WARN(kSessionLogTarget,
             "could not remove a reset conversation's saved history; its next session still "
             "starts fresh",
             {"channel_id", channel_id}, {"error", error.message()});
  }
}

std::optional<std::uint64_t> newest_created_at(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::optional<std::uint64_t> newest;
  for (const nlohmann::json& element : value) {
    const auto at = base::json_unsigned_member(element, "created_at");
    // Elements without a usable created_at are skipped; an equal later value does not replace the
    // current one.
    if (at && (!newest || *at > *newest)) newest = at;
  }
  return newest;
}

}  // namespace tavrel::conversation
