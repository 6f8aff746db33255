#include "support/test_trust.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tavrel {
namespace {

std::mutex trust_mutex;
std::vector<std::string>& trusted() {
  static std::vector<std::string> roots;
  return roots;
}

}  // namespace

namespace ws_client::test_hook {

// The definition the websocket transport looks for (its declaration is weak there).
std::vector<std::string> extra_trusted_roots_pem() {
  std::lock_guard lock(trust_mutex);
  return trusted();
}

}  // namespace ws_client::test_hook

namespace test {

ScopedTrust::ScopedTrust(std::string ca_pem) : ca_pem_(std::move(ca_pem)) {
  std::lock_guard lock(trust_mutex);
  trusted().push_back(ca_pem_);
}

ScopedTrust::~ScopedTrust() {
  std::lock_guard lock(trust_mutex);
  auto& roots = trusted();
  if (auto it = std::find(roots.begin(), roots.end(), ca_pem_); it != roots.end()) roots.erase(it);
}

}  // namespace test
}  // namespace tavrel
