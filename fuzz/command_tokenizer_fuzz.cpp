// libFuzzer target for the tokenizer that splits the command line of an agent's permission
// request. Any byte string is split; what it accepts must hold no control character, and every
// word written back with each character escaped must split into the same words again. The
// whole permission check runs on the text too. Crashes, leaks, sanitizer reports, hangs and a
// broken property are findings.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "relay_command.hpp"

namespace {

bool has_control(std::string_view word) {
  const auto chars = tavrel::base::decode_utf8(word);
  if (!chars) return true;
  for (char32_t c : *chars) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

// The words as a command text in which every character is escaped ('' for an empty word).
std::string escaped(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    if (word.empty()) text += "''";
    const auto chars = tavrel::base::decode_utf8(word);
    for (char32_t c : *chars) {
      text += '\\';
      tavrel::base::append_utf8(text, c);
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto words = tavrel::relay_command::tokenize_command(text);
  if (words) {
    for (const auto& word : *words) {
      if (has_control(word)) __builtin_trap();
    }
    const auto again = tavrel::relay_command::tokenize_command(escaped(*words));
    if (!again || *again != *words) __builtin_trap();
  }
  if (!tavrel::base::is_valid_utf8(text)) return 0;  // a JSON text always is
  const nlohmann::json params = {
      {"toolCall", {{"kind", "execute"}, {"rawInput", {{"command", std::string(text)}}}}}};
  const bool approved = tavrel::relay_command::is_relay_command(params);
  if (approved && (!words || words->empty())) __builtin_trap();
  return 0;
}
