// Lets the relay websocket of a test program trust a local relay's test CA.
//
// The websocket transport trusts only the root certificates built into the program. For tests it
// also asks `tavrel::ws_client::test_hook::extra_trusted_roots_pem()`, a function the transport
// declares weakly and never defines: this test-support unit is its only definition, so only test
// programs contain it and no configuration of the real program can add a root. The roots it
// gives are those of the `ScopedTrust` objects alive at the moment a TLS connection is opened.
#pragma once

#include <string>

namespace tavrel::test {

class ScopedTrust {
 public:
  explicit ScopedTrust(std::string ca_pem);
  ~ScopedTrust();
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;

 private:
  std::string ca_pem_;
};

}  // namespace tavrel::test
