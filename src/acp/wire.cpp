/*
 * Keeps secrets out of the agent wire lines and their copies. serialize_wire_line runs nlohmann's
 * serializer inside local storage that is wiped on every exit. redacted_wire_copy deep-copies a
 * message and walks all of it. zeroize_wire_secrets overwrites the same kinds of secret in the
 * sent message itself, but only at fixed paths. Both rewrites find tokens through grant_token,
 * decide which entries are secret through is_secret_entry, and write the placeholder through
 * replace_secret.
 */
#include "acp/wire.hpp"

#include <array>
#include <new>

#include "base/json.hpp"
#include "base/json_member.hpp"
#include "run_progress/secret_detection.hpp"

namespace tavrel::acp {

namespace {

using nlohmann::json;

// The grant token's places below an object: "_meta"."tavrel".<form>."grantToken".
constexpr std::array<std::string_view, 2> kGrantForms = {"orv", "vantrelle"};

// Follows the path one member at a time and stops at the first one that is missing, giving null.
// The token it points to may be of any JSON type.
json* grant_token(json& object, std::string_view form) {
  json* meta = base::json_member(object, "_meta");
  json* tavrel = meta != nullptr ? base::json_member(*meta, "tavrel") : nullptr;
  json* grant = tavrel != nullptr ? base::json_member(*tavrel, form) : nullptr;
  return grant != nullptr ? base::json_member(*grant, "grantToken") : nullptr;
}

// Wipes a text's bytes, then puts the placeholder in place of the value, whatever its type.
void replace_secret(json& value, std::string_view placeholder) {
  // Only a text has bytes worth wiping; a value of any other type is simply overwritten below.
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    base::secure_wipe(text.data(), text.size());
  }
  value = std::string(placeholder);
}

// The entry must be an object whose "name" is a text flagged as a secret's name and which has a
// "value" member, of any type.
bool is_secret_entry(const json& entry) {
  if (!entry.is_object()) return false;
  auto name = entry.find("name");
  return name != entry.end() && name->is_string() &&
         is_secret_env_name(name->get_ref<const std::string&>()) && entry.contains("value");
}

void redact(json& value) {
  if (value.is_object()) {
    if (is_secret_entry(value)) replace_secret(value["value"], kRedacted);
    for (auto form : kGrantForms) {
      if (json* token = grant_token(value, form)) replace_secret(*token, kRedacted);
    }
    // Children are visited after the replacements above, so a replaced member is visited as the
    // plain placeholder text, not as what it held.
    for (auto& [name, child] : value.items()) redact(child);
  } else if (value.is_array()) {
    for (auto& element : value) redact(element);
  }
}

}  // namespace

expected<WireLine, AcpError> serialize_wire_line(const json& message) {
  using Serializer = nlohmann::detail::serializer<json>;
  WireLine line;
  // The serializer keeps the text it escapes in buffers of its own: it lives in storage that is
  // wiped once it is gone.
  alignas(Serializer) unsigned char storage[sizeof(Serializer)];
  struct WipeOnExit {
    unsigned char* bytes;
    ~WipeOnExit() { base::secure_wipe(bytes, sizeof(Serializer)); }
  } wipe{storage};
  // The output adapter appends straight into `line`, whose allocator wipes the bytes it frees.
  // Strict error handling makes invalid UTF-8 throw, which becomes the `Json` error below.
  auto* serializer = new (storage) Serializer(nlohmann::detail::output_adapter<char>(line), ' ',
                                              json::error_handler_t::strict);
  try {
    serializer->dump(message, false, false, 0);
  } catch (const json::exception& e) {
    // The serializer is destroyed by hand on both paths, before `wipe` clears its storage at scope
    // exit.
    serializer->~Serializer();
    return unexpected(AcpError::json(e.what()));
  }
  serializer->~Serializer();
  return line;
}

bool is_secret_env_name(std::string_view name) { return run_progress::is_sensitive_key(name); }

// The caller's message is left untouched; only the copy is redacted.
json redacted_wire_copy(const json& message) {
  json copy = message;
  redact(copy);
  return copy;
}

void zeroize_wire_secrets(json& message) {
  json* params = base::json_member(message, "params");
  // A message without "params" carries nothing to wipe. A missing or non-list "mcpServers" stops
  // the walk, and a server without a list "env" is skipped.
  if (params == nullptr) return;
  for (auto form : kGrantForms) {
    if (json* token = grant_token(*params, form)) replace_secret(*token, kZeroized);
  }
  json* servers = base::json_member(*params, "mcpServers");
  if (servers == nullptr || !servers->is_array()) return;
  for (auto& server : *servers) {
    json* env = base::json_member(server, "env");
    if (env == nullptr || !env->is_array()) continue;
    for (auto& entry : *env) {
      if (is_secret_entry(entry)) replace_secret(entry["value"], kZeroized);
    }
  }
}

std::string outgoing_wire_log_text(const json& message) {
  return "\u2192 " + base::dump_compact(redacted_wire_copy(message));
}

}  // namespace tavrel::acp
