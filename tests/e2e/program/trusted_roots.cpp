// The end-to-end scenarios' build of tavrel-acp: the shipped program (src/main.cpp and the
// harness library) plus this one definition of the websocket transport's test hook, so that the
// program trusts the test relay's certificate authority besides its built-in roots.
//
// The authority comes from the file named by TAVREL_E2E_TRUSTED_ROOTS (PEM). Only this test
// program contains the hook: the shipped tavrel-acp has no definition of it, so no variable or
// option of the real program can add a root.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel::ws_client::test_hook {

std::vector<std::string> extra_trusted_roots_pem() {
  const char* path = std::getenv("TAVREL_E2E_TRUSTED_ROOTS");
  if (path == nullptr || *path == '\0') return {};
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in || text.str().empty()) return {};
  return {text.str()};
}

}  // namespace tavrel::ws_client::test_hook
