// The certificates a relay websocket over TLS trusts: the built-in public roots, plus, in test
// programs only, the roots that the test support installs (a local relay's test CA).
//
// The test roots come through `test_hook::extra_trusted_roots_pem`, a function this library only
// declares (weakly) and never defines: the program does not contain it, so no configuration,
// option or environment variable can add a root; the test-support library defines it. Nothing
// else reaches the trust store.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "base/expected.hpp"

namespace tavrel::ws_client {

namespace test_hook {
// Defined only by the test-support library; weak here, so that it is absent (null) elsewhere.
[[gnu::weak]] std::vector<std::string> extra_trusted_roots_pem();
}  // namespace test_hook

namespace detail {

// Adds the trusted roots to `store`. Fails (with a reason) only when a certificate cannot be read.
expected<void, std::string> add_trusted_roots(X509_STORE* store);

}  // namespace detail
}  // namespace tavrel::ws_client
