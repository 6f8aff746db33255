// What the agent reports while it works: session updates, Goose's usage reports, and the turn's
// reply text, tool titles and run progress that they build.
#include <algorithm>

#include "acp/client.hpp"
#include "base/json.hpp"
#include "base/json_member.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tavrel::acp {

namespace {

using nlohmann::json;

// Returns a copy of the named text member, or the fallback when no text member is found.
std::string text_or(const json& object, std::string_view name, std::string_view fallback) {
  const std::string* text = base::json_text_member(object, name);
  return text != nullptr ? *text : std::string(fallback);
}

// Serves as the update when the message lacks "params"."update", so the lookups below run on null
// and find nothing.
const json kNull;

}  // namespace

// Returns true only for "tool_call". Every other kind returns false, including an
// "agent_message_chunk" without text. Run progress sees each update, even a missing or unknown
// one, before its kind is examined.
bool AcpClient::handle_session_update(const json& message) {
  const json* params = base::json_member(message, "params");
  const json* found = params != nullptr ? base::json_member(*params, "update") : nullptr;
  const json& update = found != nullptr ? *found : kNull;
  if (run_progress) run_progress->session_update(update);

  const std::string* kind_text = base::json_text_member(update, "sessionUpdate");
  // A missing or non-text "sessionUpdate" becomes "unknown" and ends in the debug-log branch.
  const std::string_view kind = kind_text != nullptr ? std::string_view(*kind_text) : "unknown";

  if (kind == "agent_message_chunk") {
    const json* content = base::json_member(update, "content");
    const std::string* chunk =
        content != nullptr ? base::json_text_member(*content, "text") : nullptr;
    if (chunk == nullptr) return false;
    LOG_INFO("acp::stream", *chunk);
    append_chunk(turn_text, *chunk);
  } else if (kind == "tool_call") {
    const std::string title = text_or(update, "title", "unknown");
    LOG_INFO("acp::tool", "tool_call: " + title + " (" + text_or(update, "kind", "unknown") + ")");
    last_tool_title = title;
    // The last title is kept as sent, but the recent list holds trimmed, non-empty titles without
    // duplicates. A repeated title moves to the newest end, and the oldest is dropped once
    // kRecentToolTitles are held. For example, A, B, C followed by a new B gives A, C, B.
    const std::string_view trimmed = base::trim_unicode_whitespace(title);
    if (!trimmed.empty()) {
      std::erase(recent_tool_titles, trimmed);
      if (recent_tool_titles.size() >= kRecentToolTitles) recent_tool_titles.pop_front();
      recent_tool_titles.emplace_back(trimmed);
    }
    // Text before the tool call is closed as its own segment, so later chunks start a new one.
    commit_segment(turn_text);
    return true;
  } else if (kind == "tool_call_update") {
    LOG_INFO("acp::tool", "tool_call_update: " + text_or(update, "toolCallId", "?") + " \u2192 " +
                              text_or(update, "status", "?"));
  } else if (kind == "agent_thought_chunk") {
    const json* content = base::json_member(update, "content");
    const std::string* thought =
        content != nullptr ? base::json_text_member(*content, "text") : nullptr;
    if (thought != nullptr) LOG_DEBUG("acp::thought", *thought);
  } else if (kind == "plan") {
    LOG_INFO("acp::plan", "plan update received");
  } else if (kind == "available_commands_update") {
    // The command names are gathered only when the info log would print them.
    if (log::enabled(log::Level::kInfo, "acp::update")) {
      std::vector<std::string> names;
      const json* commands = base::json_member(update, "availableCommands");
      if (commands != nullptr && commands->is_array()) {
        for (const auto& command : *commands) {
          if (const std::string* name = base::json_text_member(command, "name"))
            names.push_back(*name);
        }
      }
      std::string joined;
      for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
      LOG_INFO("acp::update", "available_commands_update: " + std::to_string(names.size()) +
                                  " commands [" + joined + "]");
    }
  } else if (kind == "session_info_update") {
    const json* meta = base::json_member(update, "_meta");
    const json* goose = meta != nullptr ? base::json_member(*meta, "goose") : nullptr;
    const json* run_id = goose != nullptr ? base::json_member(*goose, "activeRunId") : nullptr;
    // A null activeRunId clears the stored id and a text sets it. An absent or otherwise typed
    // member leaves it as it was. Whether the id is set decides the steering transport.
    if (run_id != nullptr && run_id->is_null()) {
      LOG_DEBUG("acp::update", "session_info_update: activeRunId cleared");
      active_run_id.reset();
    } else if (run_id != nullptr && run_id->is_string()) {
      LOG_DEBUG("acp::update", "session_info_update: activeRunId=" + run_id->get<std::string>());
      active_run_id = run_id->get<std::string>();
    }
  } else if (kind == "config_option_update") {
    const std::string* session =
        params != nullptr ? base::json_text_member(*params, "sessionId") : nullptr;
    const json* options = base::json_member(update, "configOptions");
    // Kept only for the session the observer context names, and stored as an object holding just
    // "configOptions".
    if (session != nullptr && options != nullptr && options->is_array() &&
        observer_context.session_id && *observer_context.session_id == *session) {
      session_config = std::make_pair(*session, json{{"configOptions", *options}});
    }
  } else if (kind != "keepalive") {
    LOG_DEBUG("acp::update", "session/update: " + std::string(kind));
  }
  return false;
}

void AcpClient::handle_goose_usage_update(const json& message) {
  const json* params = base::json_member(message, "params");
  if (params == nullptr) {
    LOG_DEBUG(kUsageLogTarget, "_goose/unstable/session/update: missing params");
    return;
  }
  auto notification = usage::decode_goose_session_update(*params);
  if (!notification) {
    LOG_DEBUG(kUsageLogTarget,
              "_goose/unstable/session/update: deserialization error: " + notification.error());
    return;
  }
  const auto* payload = std::get_if<usage::UsageUpdatePayload>(&notification->update);
  // Only usage payloads are recorded; other kinds of Goose update are ignored.
  if (payload == nullptr) return;
  if (log::enabled(log::Level::kDebug, kUsageLogTarget)) {
    std::vector<log::Field> fields = {{"session_id", notification->session_id},
                                      {"input", payload->accumulated_input_tokens},
                                      {"output", payload->accumulated_output_tokens}};
    if (payload->accumulated_cached_input_tokens) {
      fields.emplace_back("cached", *payload->accumulated_cached_input_tokens);
    }
    log::emit(log::Level::kDebug, kUsageLogTarget, "goose usage update", std::move(fields));
  }
  usage.record(notification->session_id, *payload);
}

std::optional<usage::TurnUsage> AcpClient::take_turn_usage() {
  auto taken = usage.take();
  // The usage taken from the turn is also reported to run progress, but only when both exist.
  if (taken && run_progress) {
    run_progress->record_usage(taken->input_tokens_delta, taken->output_tokens_delta,
                               taken->cost_delta);
  }
  return taken;
}

expected<std::optional<std::string>, AcpError> AcpClient::take_turn_message() {
  return take_reply(turn_text);
}

std::vector<std::string> AcpClient::recent_tools() const {
  return std::vector<std::string>(recent_tool_titles.begin(), recent_tool_titles.end());
}

void AcpClient::set_run_progress(std::optional<run_emitter::RunProgressHandle> handle) {
  // A handle that is still installed is finished as a dropped run before it is replaced, so the
  // earlier run is closed.
  if (run_progress) {
    run_progress->finish_in(run_emitter::dropped_run_ending(), std::nullopt);
    run_progress.reset();
  }
  run_progress = std::move(handle);
}

void AcpClient::set_observer_context(observer::ObserverContext context) {
  observer_context = std::move(context);
}

void AcpClient::observe(std::string_view kind, json payload) const {
  // Emits nothing when no observer is set.
  if (observer) observer->emit(kind, agent_index, observer_context, std::move(payload));
}

}  // namespace tavrel::acp
