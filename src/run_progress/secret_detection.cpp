#include "run_progress/secret_detection.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace tavrel::run_progress {

namespace {

constexpr std::array<std::string_view, 15> kSensitiveWords = {
    "token",  "secret",     "password", "passwd",    "pwd",     "apikey",  "api_key", "auth",
    "credential", "private", "signature", "session", "cookie", "bearer", "nsec"};

struct TokenForm {
  std::string_view prefix;
  std::size_t min_chars;
};

// Published prefixes of credentials, in the order they are tried.
constexpr std::array<TokenForm, 28> kTokenForms = {{
    {"ghp_", 20},        // GitHub personal access token
    {"gho_", 20},        // GitHub OAuth access token
    {"ghu_", 20},        // GitHub user-to-server token
    {"ghs_", 20},        // GitHub server-to-server token
    {"ghr_", 20},        // GitHub refresh token
    {"github_pat_", 20}, // GitHub fine-grained personal access token
    {"glpat-", 16},      // GitLab personal access token
    {"xoxb-", 16},       // Slack bot token
    {"xoxp-", 16},       // Slack user token
    {"xapp-", 16},       // Slack app token
    {"xoxe-", 16},       // Slack refresh token
    {"xoxs-", 16},       // Slack legacy session token
    {"sk-", 20},         // model-provider secret API key
    {"sk_live_", 16},    // Stripe live secret key
    {"sk_test_", 16},    // Stripe test secret key
    {"pk_live_", 16},    // Stripe live publishable key
    {"rk_live_", 16},    // Stripe live restricted key
    {"AKIA", 20},        // AWS long-term access key id
    {"ASIA", 20},        // AWS temporary access key id
    {"AIza", 30},        // Google API key
    {"ya29.", 20},       // Google OAuth access token
    {"nsec1", 20},       // Nostr secret key (bech32)
    {"shpat_", 20},      // Shopify admin API access token
    {"npm_", 20},        // npm access token
    {"pypi-", 20},       // PyPI API token
    {"hf_", 20},         // Hugging Face access token
    {"dop_v1_", 20},     // DigitalOcean personal access token
    {"-----BEGIN", 10},  // opening marker line of a PEM block
}};

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool all_of(std::string_view word, std::string_view extra) {
  for (char c : word) {
    if (!is_ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  const auto start = key.find_first_not_of("-$");
  if (start == std::string_view::npos) return false;
  std::string folded;
  folded.reserve(key.size() - start);
  for (char c : key.substr(start)) {
    folded.push_back(c == '-' ? '_' : base::ascii_lower(c));
  }
  for (std::string_view word : kSensitiveWords) {
    if (folded.find(word) != std::string::npos) return true;
  }
  if (folded == "key" || folded == "sig") return true;
  return folded.size() > 3 && (folded.ends_with("_key") || folded.ends_with("_sig"));
}

bool looks_like_secret(std::string_view word) {
  const std::size_t chars = base::utf8_char_count(word);
  if (chars < 8) return false;
  for (const TokenForm& form : kTokenForms) {
    if (word.starts_with(form.prefix) && chars >= form.min_chars) return true;
  }
  if (word.starts_with("eyJ") && chars >= 30 &&
      std::count(word.begin(), word.end(), '.') >= 2) {
    return true;
  }
  std::size_t digits = 0, lower = 0, upper = 0;
  bool hex = true;
  for (char c : word) {
    if (static_cast<unsigned char>(c) > 0x7f) return false;
    digits += c >= '0' && c <= '9';
    lower += c >= 'a' && c <= 'z';
    upper += c >= 'A' && c <= 'Z';
    hex = hex && base::is_hex_digit(c);
  }
  const std::size_t n = word.size();
  if (n >= 32 && hex) return true;
  const bool mixed = upper > 0 && lower > 0;
  if (mixed && n >= 24 && digits >= 3 && all_of(word, "_-+=")) return true;
  if (mixed && n >= 40 && digits >= 3 && all_of(word, "_-+=/")) return true;
  if (n < 32) return false;
  if (!all_of(word, "")) return false;
  if (mixed) return false;
  return n <= 5 * digits && 5 * digits <= 4 * n;
}

std::string redact_url(std::string_view text, const config::Url& url) {
  const bool userinfo = !url.username.empty() || !url.password.empty();
  auto pair_secret = [](const std::pair<std::string, std::string>& pair) {
    return is_sensitive_key(pair.first) || looks_like_secret(pair.second);
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  bool query = false;
  if (url.query) {
    pairs = config::form_urlencoded_parse(*url.query);
    for (const auto& pair : pairs) query = query || pair_secret(pair);
  }
  const bool fragment = url.fragment && looks_like_secret(*url.fragment);
  bool path = false;
  if (!url.opaque_path) {
    for (const std::string& segment : url.segments) path = path || looks_like_secret(segment);
  }
  if (!userinfo && !query && !fragment && !path) return std::string(text);

  config::Url redacted = url;
  redacted.username.clear();
  redacted.password.clear();
  if (query) {
    for (auto& pair : pairs) {
      if (pair_secret(pair)) pair.second = "redacted";
    }
    redacted.query = config::form_urlencoded_serialize(pairs);
  }
  if (fragment) redacted.fragment.reset();
  if (path) {
    for (std::string& segment : redacted.segments) {
      if (looks_like_secret(segment)) segment = "redacted";
    }
  }
  return config::serialize_url(redacted);
}

}  // namespace tavrel::run_progress
