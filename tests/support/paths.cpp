/*
 * Builds the tests' paths from the source and build directories given at compile time as
 * TAVREL_SOURCE_DIR and TAVREL_BINARY_DIR.
 */
#include "support/paths.hpp"

namespace tavrel::test {

std::filesystem::path source_dir() { return TAVREL_SOURCE_DIR; }
std::filesystem::path binary_dir() { return TAVREL_BINARY_DIR; }
std::filesystem::path testdata(const std::filesystem::path& name) {
  return source_dir() / "testdata" / name;
}
std::filesystem::path peers_dir() { return source_dir() / "tests" / "peers"; }

}  // namespace tavrel::test
