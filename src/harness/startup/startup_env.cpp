/*
 * Pure helpers that turn environment texts into start-up settings: the subscription look-back, the
 * watermark derived from it, the owner attestation tag and whether the provider is managed. Each
 * one takes the texts as parameters instead of reading the environment, so tests can pass any
 * text.
 */
#include "harness/startup/startup_env.hpp"

#include <charconv>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "sdk/nip_oa.hpp"

namespace tavrel {

std::optional<std::uint64_t> parse_lookback(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // Only one leading '+' is stripped, so "++5" still fails the digit loop below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow shows up as an error code here, e.g. "18446744073709551616" gives none.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::uint64_t startup_watermark(std::chrono::system_clock::time_point now,
                                std::optional<std::uint64_t> lookback) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  if (!lookback) return seconds;
  // Saturates instead of wrapping: a clock at 100 s with a look-back of 500 gives 0.
  return seconds > *lookback ? seconds - *lookback : 0;
}

std::optional<nostr::Tag> read_auth_tag(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  auto tag = sdk::nip_oa::parse_auth_tag(*text);
  if (!tag) return std::nullopt;
  return std::move(*tag);
}

bool is_managed_provider(const std::optional<std::string>& process_value,
                         const std::vector<config::EnvEntry>& agent_env) {
  std::optional<std::string_view> provider;
  if (process_value) {
    provider = *process_value;
  } else {
    for (const auto& [name, value] : agent_env) {
      // There is no break, so a later entry of the same name overrides an earlier one.
      if (name == kAgentProviderEnv) provider = value;
    }
  }
  if (!provider) return false;
  const std::string_view trimmed = base::trim_unicode_whitespace(*provider);
  return base::equal_ignoring_ascii_case(trimmed, "vantrelle") ||
         base::equal_ignoring_ascii_case(trimmed, "orv");
}

}  // namespace tavrel
