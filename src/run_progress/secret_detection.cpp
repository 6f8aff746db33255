#include "run_progress/secret_detection.hpp"

#include <array>
#include <string>

#include "base/ascii.hpp"

namespace tavrel::run_progress {

namespace {

constexpr std::array<std::string_view, 15> kSensitiveWords = {
    "token",  "secret",     "password", "passwd",    "pwd",     "apikey",  "api_key", "auth",
    "credential", "private", "signature", "session", "cookie", "bearer", "nsec"};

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

}  // namespace tavrel::run_progress
