// What a relay websocket over TLS trusts: the public root certificates built into the program
// (detail/built_in_roots.hpp) and, in test programs only, the roots that the test support
// installs (a local relay's test CA).
//
// The test roots come through `test_hook::extra_trusted_roots_pem`, a function this library only
// declares, weakly, and never defines: the program does not contain it, so no configuration,
// option or environment variable can add a root. The test-support library defines it
// (tests/support/test_trust.hpp). Nothing else reaches the trust store; the operating system's
// trust store is never loaded.
#pragma once

#include <string>
#include <vector>

namespace tavrel::ws_client::test_hook {

// PEM certificates to trust besides the built-in roots; null outside test programs.
[[gnu::weak]] std::vector<std::string> extra_trusted_roots_pem();

}  // namespace tavrel::ws_client::test_hook
