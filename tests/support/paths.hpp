// Locations the tests need: the source tree (test data, Node peers) and the build tree.
#pragma once

#include <filesystem>

namespace tavrel::test {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// <source>/testdata/<name>
std::filesystem::path testdata(const std::filesystem::path& name);
// <source>/tests/peers: the Node test peers and their node_modules.
std::filesystem::path peers_dir();

}  // namespace tavrel::test
